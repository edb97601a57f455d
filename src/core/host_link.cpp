#include "core/host_link.h"

#include <iostream>

#include "core/log.h"
#include "core/process.h"

HostLink::HostLink(std::string mount_path) : mount_path_(std::move(mount_path)) {}

HostLink::~HostLink() = default;

void HostLink::tell_ui(const std::string& line) {
  std::lock_guard lock(mutex_);
  write_line(line);
}

std::string HostLink::ask(const std::string& line) {
  std::lock_guard lock(prompt_mutex_);
  tell_ui(line);
  return read_line();
}

std::string HostLink::prompt_user(const std::string& prompt) {
  return mofs_v5 ? "" : ask("MORROWLANE_PROMPT:" + prompt);
}

std::string HostLink::prompt_password(const std::string& prompt) {
  return mofs_v5 ? "" : ask("MORROWLANE_PROMPT_PASSWORD:" + prompt);
}

void HostLink::start_server(ExtensionSocket::Handler handler) {
  const int port = extension_.start(std::move(handler));
  tell_ui(concat("MORROWLANE_EXTENSION_SOCKET:", port, ":", extension_.token()));
}

int HostLink::send_extension_message(const std::string& command, const nlohmann::json& value) {
  return mofs_v5 || extension_.send(command, value) ? 0 : -1;
}

void HostLink::write_line(const std::string& line) { print_line(line); }

std::string HostLink::read_line() {
  std::string line;
  std::getline(std::cin, line);
  return line;
}
