#include "core/log.h"

#include <easylogging++.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/text.h"
#include "core/time_format.h"

INITIALIZE_EASYLOGGINGPP

namespace {

constexpr char MASK[] = "********";

std::atomic<bool> configured = false;

void write_line(std::FILE* stream, std::string_view text) {
  std::string line(text);
  std::ranges::replace_if(
      line, [](unsigned char c) { return c < ' ' && c != '\t'; }, ' ');
  line += '\n';
  // One call for the whole line: the stream's own lock keeps the lines of threads apart.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

std::string as_json_text(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

class JsonLines : public el::LogDispatchCallback {
  void handle(const el::LogDispatchData* data) override {
    const el::LogMessage& entry = *data->logMessage();
    const bool is_json = entry.level() == el::Level::Debug;
    print_line(concat(R"({"time":")", iso8601_time_t_no_milliseconds(now_seconds()),
                      R"(","logger":")", entry.logger()->id(), R"(","message":)",
                      is_json ? entry.message() : as_json_text(entry.message()), "}"));
  }
};

bool names_a_secret(std::string_view key) {
  const std::string lowered = to_lower(key);
  return std::ranges::any_of(std::array{"pass", "secret", "apikey", "accesskey"},
                             [&](const char* word) { return contains(lowered, word); }) ||
         lowered.ends_with("token");
}

}  // namespace

void configure_logging() {
  el::Helpers::uninstallLogDispatchCallback<el::base::DefaultLogDispatchCallback>(
      "DefaultLogDispatchCallback");
  el::Helpers::installLogDispatchCallback<JsonLines>("JsonLines");
  for (const char* name : {"http", "info", "json"}) el::Loggers::getLogger(name);
  configured = true;
}

void write_log(const char* logger, const std::string& message) {
  if (configured) CLOG(INFO, logger) << message;
}

void log_json(const std::string& document) {
  if (configured) CLOG(DEBUG, "json") << document;
}

void print_line(std::string_view text) { write_line(stdout, text); }

void print_error_line(std::string_view text) { write_line(stderr, text); }

std::string masked_option(std::string_view argument) {
  const size_t equals = argument.find('=');
  if (equals == std::string_view::npos) return std::string(argument);
  const std::string_view key = argument.substr(0, equals);
  if (names_a_secret(key)) return concat(key, "=", MASK);

  // scheme://user:password@host
  const std::string_view value = argument.substr(equals + 1);
  const UrlPieces pieces(value);
  // Up to the last "@", since a password may hold a "/" as well.
  const size_t login_start =
      pieces.has_scheme ? pieces.authority.data() - argument.data() : equals + 1;
  const size_t colon = argument.find(':', login_start);
  const size_t at = argument.rfind('@');
  if (at == std::string_view::npos || colon > at) return std::string(argument);
  return concat(argument.substr(0, colon + 1), MASK, argument.substr(at));
}

int next_log_id() {
  static std::atomic<int> next = 0;
  return next++;
}
