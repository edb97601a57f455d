// The channel to the host application: MORROWLANE_ lines on standard output, answers on standard
// input. docs/host-protocol.md lists the lines.
//
// `mutex_` guards the output. `prompt_mutex_` is held from a prompt until its answer, so that each
// thread gets its own; it is taken before `mutex_`.
#pragma once

#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/extension_socket.h"

class HostLink {
 public:
  explicit HostLink(std::string mount_path);
  virtual ~HostLink();

  void tell_ui(const std::string& line);

  // Sends a prompt line and waits for its answer, which is empty when the input is closed.
  std::string ask(const std::string& line);
  // Only the legacy host knows these two; otherwise they answer with an empty text at once.
  std::string prompt_user(const std::string& prompt);
  std::string prompt_password(const std::string& prompt);

  // Opens the shell extension's socket and tells the host how to reach it. Throws when it can't.
  void start_server(ExtensionSocket::Handler handler);
  // 0, or -1 when no shell extension took the message. Outside the legacy host mode always 0.
  virtual int send_extension_message(const std::string& command, const nlohmann::json& value);

  const std::string& mount_path() const { return mount_path_; }

 protected:
  virtual void write_line(const std::string& line);
  virtual std::string read_line();

 private:
  const std::string mount_path_;
  std::mutex mutex_;
  std::mutex prompt_mutex_;
  ExtensionSocket extension_;
};

inline HostLink* host_link = nullptr;
