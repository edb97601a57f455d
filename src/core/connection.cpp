#include "core/connection.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "core/clock.h"
#include "core/host_link.h"
#include "core/log.h"
#include "core/process.h"
#include "core/random.h"
#include "core/text.h"

namespace {

constexpr int LONGEST_BACK_OFF_MS = 4000;
constexpr int BASELINE_STEP_MS = 50;
constexpr int LONGEST_BASELINE_MS = 2000;

std::string given_option(const Options& given, const std::string& key) {
  const auto found = given.find(key);
  if (found != given.end() && !found->second.empty()) return found->second;
  const auto type = given.find("type");
  throw std::runtime_error(
      concat("type=", type == given.end() ? "" : type->second, " needs the option \"", key, "\""));
}

}  // namespace

void require_options(const Options& given, std::initializer_list<const char*> keys) {
  for (const char* key : keys) given_option(given, key);
}

void require_web_address(const Options& given, const std::string& key, bool bare_host) {
  const std::string address = given_option(given, key);
  const size_t scheme_end = address.find("://");
  const bool is_bare = scheme_end == std::string::npos;
  const std::string scheme = is_bare ? (bare_host ? "https" : "") : address.substr(0, scheme_end);
  const size_t host_start = is_bare ? 0 : scheme_end + 3;
  const size_t host_end = address.find_first_of("/?#", host_start);
  const bool has_host = std::min(host_end, address.size()) > host_start;
  if ((to_lower(scheme) == "http" || to_lower(scheme) == "https") && has_host) return;
  throw std::runtime_error(
      concat("The ", key, " \"", address, "\" is not an http or https address"));
}

void Connection::sleep_for_rate() {
  const int pause = sleep_ms;
  if (pause > sleep_baseline_ms) log_http("Sleeping for  ", pause);
  if (pause > 0) sleep_for(Milliseconds(pause));
}

void Connection::back_off(int attempt) {
  const int doubled = 1000 << std::clamp(attempt, 0, 10);
  sleep_ms = std::min(doubled + random_int(0, 1000), LONGEST_BACK_OFF_MS);
}

void Connection::reset_sleep() { sleep_ms = sleep_baseline_ms.load(); }

void Connection::bump_sleep_baseline() {
  const int baseline = std::min(sleep_baseline_ms + BASELINE_STEP_MS, LONGEST_BASELINE_MS);
  sleep_baseline_ms = baseline;
  log_http("Sleep baseline now ", baseline);
}

void Connection::finish_setup() { print_error("finishing setup"); }

void Connection::set_root_id(const std::string& remote_path) {
  if (remote_path == "/Team Drives") {
    root_id = TEAM_DRIVES_ID;
    root_set = true;
    return;
  }
  if (!id_based) return;

  std::string path;
  std::string id = root_object_id();
  for (const std::string& component : split(remote_path, '/')) {
    if (component.empty()) continue;
    std::vector<RepoObject> entries;
    if (!listdir(path, id, entries).success()) {
      const std::string reason = "The remote path " + remote_path + " can't be looked up";
      host_link->tell_ui("MORROWLANE_CONNECT_FAILURE:" + reason);
      throw std::runtime_error(reason);
    }
    const auto folder = std::ranges::find_if(entries, [&](const RepoObject& entry) {
      return entry.isdir == KIND_FOLDER && equals_ignoring_case(entry.name, component);
    });
    if (folder == entries.end()) fail_for_missing_root(remote_path);
    path += "/" + folder->name;
    id = folder->id;
  }
  root_id = id;
  root_set = true;
}

void Connection::fail_for_missing_root(const std::string& remote_path) {
  fail_connection("The remote path " + remote_path + " was not found");
}

std::string Connection::option(const std::string& key, const std::string& fallback) const {
  std::lock_guard lock(options_mutex_);
  const auto found = options.find(key);
  return found == options.end() || found->second.empty() ? fallback : found->second;
}

bool Connection::has_option(const std::string& key) const {
  std::lock_guard lock(options_mutex_);
  return options.contains(key);
}

std::string Connection::get_password() {
  std::string password = host_link->ask("MORROWLANE_AUTH_PASSWORD:" + option("username"));
  std::lock_guard lock(options_mutex_);
  options["password"] = password;
  return password;
}

void Connection::update_access_token(const std::string& token) {
  host_link->tell_ui("MORROWLANE_UPDATE_ACCESS_TOKEN:" + token);
}

void Connection::update_refresh_token(const std::string& token) {
  host_link->tell_ui("MORROWLANE_UPDATE_REFRESH_TOKEN:" + token);
}

void Connection::update_endpoint(const std::string& endpoint) {
  host_link->tell_ui("MORROWLANE_UPDATE_API_ENDPOINT:" + endpoint);
}

std::vector<std::string> Connection::split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  std::istringstream stream(text);
  for (std::string piece; std::getline(stream, piece, delimiter);) pieces.push_back(piece);
  return pieces;
}
