// The socket on which the file manager's shell extension talks to the daemon: a token line, then
// one JSON object per line in both directions. docs/host-protocol.md lists the messages.
//
// One thread serves all clients and never waits for any of them. Only it changes `clients_`, and
// does so under `mutex_`, which senders hold too. No lock is held while a handler runs.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>

#include "platform/descriptor.h"

class ExtensionSocket {
 public:
  // Called on the socket's thread. One that throws has its message skipped.
  using Handler = std::function<void(const std::string& command, const nlohmann::json& value)>;

  ~ExtensionSocket();

  // Listens on the first free port of its range, and returns it. Throws when there is none.
  int start(Handler handler);
  const std::string& token() const { return token_; }

  // Whether any client took the message. One that has stopped reading is dropped.
  bool send(const std::string& command, const nlohmann::json& value);

 private:
  struct Client {
    Descriptor socket;
    std::string unread = {};
    bool admitted = false;
  };

  void serve();
  void accept_client();
  // Both say whether the client may stay.
  bool read_from(Client& client);
  bool take_line(Client& client, const std::string& line);

  Handler handler_;
  std::string token_;
  Descriptor listener_;
  std::mutex mutex_;
  std::list<Client> clients_;
  std::thread thread_;
};
