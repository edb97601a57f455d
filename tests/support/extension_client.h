// Plays the shell extension on the daemon's socket.
#pragma once

#include <optional>
#include <string>

#include "platform/descriptor.h"

class ExtensionClient {
 public:
  // Connects and sends the token. `announcement` is "<port>:<token>".
  explicit ExtensionClient(const std::string& announcement);

  void send(const std::string& line);
  // The next line, with its end; nothing when the daemon has hung up. Throws when neither comes.
  std::optional<std::string> receive();

 private:
  Descriptor socket_;
};
