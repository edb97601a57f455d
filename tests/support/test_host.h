// Plays the host application for as long as it lives: it is `host_link`, keeps what it is told and
// answers prompts from a script. `mutex_` guards all of it.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/host_link.h"

class TestHost : public HostLink {
 public:
  // Once the answers are used up, the input counts as closed.
  explicit TestHost(std::deque<std::string> answers = {});
  ~TestHost() override;

  void answer(const std::string& line);
  // The lines so far that begin with `prefix`.
  std::vector<std::string> lines(const std::string& prefix = "") const;
  // The messages for the shell extension so far: the command, a blank and the value.
  std::vector<std::string> extension_messages() const;

  int send_extension_message(const std::string& command, const nlohmann::json& value) override;

 private:
  void write_line(const std::string& line) override;
  std::string read_line() override;

  HostLink* const previous_ = host_link;
  mutable std::mutex mutex_;
  std::deque<std::string> answers_;
  std::vector<std::string> lines_;
  std::vector<std::string> extension_messages_;
};
