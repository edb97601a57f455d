#include "support/test_host.h"

#include <nlohmann/json.hpp>

#include "core/log.h"

TestHost::TestHost(std::deque<std::string> answers) : HostLink(""), answers_(std::move(answers)) {
  host_link = this;
}

TestHost::~TestHost() { host_link = previous_; }

void TestHost::answer(const std::string& line) {
  std::lock_guard lock(mutex_);
  answers_.push_back(line);
}

std::vector<std::string> TestHost::lines(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  for (const std::string& line : lines_) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

std::vector<std::string> TestHost::extension_messages() const {
  std::lock_guard lock(mutex_);
  return extension_messages_;
}

int TestHost::send_extension_message(const std::string& command, const nlohmann::json& value) {
  std::lock_guard lock(mutex_);
  extension_messages_.push_back(
      command + " " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return 0;
}

void TestHost::write_line(const std::string& line) {
  // The process ends after this line, and a death test sees only standard error.
  if (line.starts_with("MORROWLANE_CONNECT_FAILURE:")) print_error(line);
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
}

std::string TestHost::read_line() {
  std::lock_guard lock(mutex_);
  if (answers_.empty()) return "";
  std::string line = std::move(answers_.front());
  answers_.pop_front();
  return line;
}
