#include "support/daemon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "core/paths.h"
#include "core/text.h"
#include "platform/mounts.h"
#include "support/eventually.h"

Daemon::Daemon(Options account_options, std::deque<std::string> prompt_answers)
    : options(std::move(account_options)), answers(std::move(prompt_answers)) {
  std::filesystem::create_directory(mount_point);
}

Daemon::~Daemon() {
  check_for_crash();
  if (process_ && testing::Test::HasFailure()) {
    std::cerr << "The daemon's standard error:\n" << process_->errors();
  }
  process_.reset();
  if (is_mounted()) platform::unmount(mount_point);
}

// A sanitizer's report would otherwise be seen by nobody.
void Daemon::check_for_crash() {
  if (!process_) return;
  const std::string errors = process_->errors();
  EXPECT_FALSE(contains(errors, "Sanitizer") || contains(errors, "runtime error:")) << errors;
  EXPECT_NE(process_->status(), 128 + SIGSEGV);
  EXPECT_NE(process_->status(), 128 + SIGABRT);
}

void Daemon::launch() {
  Arguments command = wrapper;
  command.push_back(MOFSD_PATH);
  for (const auto& [key, value] : options) command.push_back(key + "=" + value);
  if (!mount_point.empty()) command.push_back(mount_point);
  command.insert(command.end(), more_arguments.begin(), more_arguments.end());

  check_for_crash();
  process_ = std::make_unique<ChildProcess>(command, environment);
  for (const std::string& answer : answers) process_->write_input(answer + "\n");
}

void Daemon::start() {
  launch();
  wait_until_mounted();
}

void Daemon::wait_until_mounted() {
  // By the time of this line, a dead mount of an earlier run has been cleared.
  mount_point = wait_for_line("MORROWLANE_MOUNTPOINT:");
  if (!eventually([&] { return process_->status() || is_mounted(); }) || process_->status()) {
    throw std::runtime_error("The daemon did not mount: " + process_->errors());
  }
}

void Daemon::kill() { process_->stop(SIGKILL); }

int Daemon::stop() {
  platform::unmount(mount_point);
  return process_->wait();
}

bool Daemon::is_mounted() const {
  const auto device = platform::device_of(mount_point);
  return device && device != platform::device_of(dirname_from_path(mount_point));
}

std::vector<std::string> Daemon::lines(const std::string& prefix) const {
  std::string output = process_->output();
  output.erase(output.rfind('\n') + 1);
  std::vector<std::string> found;
  for (const std::string& line : Connection::split(output, '\n')) {
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

std::string Daemon::wait_for_line(const std::string& prefix) {
  if (!eventually([&] { return process_->status() || !lines(prefix).empty(); }) ||
      lines(prefix).empty()) {
    throw std::runtime_error("The daemon did not say " + prefix + "\n" + process_->output() +
                             process_->errors());
  }
  return lines(prefix).front();
}
