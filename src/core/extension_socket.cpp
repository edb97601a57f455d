#include "core/extension_socket.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "core/background_thread.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"

namespace {

constexpr int FIRST_PORT = 34001;
constexpr int LAST_PORT = 35000;
constexpr size_t TOKEN_LENGTH = 32;
constexpr size_t LONGEST_LINE = 32 * 1024;
// Any local user can connect, and must not be able to use up our descriptors.
constexpr int MOST_STRANGERS = 32;
constexpr Milliseconds PAUSE_AFTER_FAILED_ACCEPT = 100ms;

Descriptor listen_on(int port) {
  Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    socket.reset();
  }
  return socket;
}

bool equals_in_constant_time(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

ExtensionSocket::~ExtensionSocket() {
  if (!thread_.joinable()) return;
  ::shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
}

int ExtensionSocket::start(Handler handler) {
  handler_ = std::move(handler);
  token_ = random_string(TOKEN_LENGTH);
  for (int port = FIRST_PORT; port <= LAST_PORT; ++port) {
    listener_ = listen_on(port);
    if (!listener_) continue;
    thread_ = std::thread([this] { run_guarded("Extension socket", [this] { serve(); }); });
    return port;
  }
  throw std::runtime_error(concat("No port from ", FIRST_PORT, " to ", LAST_PORT, " is free"));
}

bool ExtensionSocket::send(const std::string& command, const nlohmann::json& value) {
  const nlohmann::json message = {{"command", command}, {"value", value}};
  const std::string line =
      message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\r\n";

  bool taken = false;
  std::lock_guard lock(mutex_);
  for (const Client& client : clients_) {
    if (!client.admitted) continue;
    if (::send(client.socket.get(), line.data(), line.size(), MSG_NOSIGNAL) == std::ssize(line)) {
      taken = true;
    } else {
      ::shutdown(client.socket.get(), SHUT_RDWR);
    }
  }
  return taken;
}

void ExtensionSocket::serve() {
  for (;;) {
    std::vector<pollfd> sockets = {{listener_.get(), POLLIN, 0}};
    for (const Client& client : clients_) sockets.push_back({client.socket.get(), POLLIN, 0});
    ::poll(sockets.data(), sockets.size(), -1);
    if (sockets[0].revents & POLLHUP) return;

    auto state = sockets.begin();
    for (auto client = clients_.begin(); client != clients_.end();) {
      const bool stays = !(++state)->revents || read_from(*client);
      std::lock_guard lock(mutex_);
      client = stays ? std::next(client) : clients_.erase(client);
    }
    if (sockets[0].revents) accept_client();
  }
}

void ExtensionSocket::accept_client() {
  Descriptor socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!socket) return sleep_for(PAUSE_AFTER_FAILED_ACCEPT);

  std::lock_guard lock(mutex_);
  if (std::ranges::count(clients_, false, &Client::admitted) >= MOST_STRANGERS) {
    clients_.erase(std::ranges::find(clients_, false, &Client::admitted));
  }
  clients_.push_back({std::move(socket)});
}

bool ExtensionSocket::read_from(Client& client) {
  std::array<char, 4096> piece;
  const ssize_t got = ::recv(client.socket.get(), piece.data(), piece.size(), 0);
  if (got <= 0) return got < 0 && (errno == EAGAIN || errno == EINTR);
  client.unread.append(piece.data(), got);

  for (size_t end; (end = client.unread.find('\n')) != std::string::npos;) {
    if (!take_line(client, trim_copy(client.unread.substr(0, end)))) return false;
    client.unread.erase(0, end + 1);
  }
  return client.unread.size() <= LONGEST_LINE;
}

bool ExtensionSocket::take_line(Client& client, const std::string& line) {
  if (!client.admitted) {
    std::lock_guard lock(mutex_);
    client.admitted = equals_in_constant_time(line, token_);
    return client.admitted;
  }
  try {
    const auto message = nlohmann::json::parse(line);
    handler_(message.at("command"), message.at("value"));
  } catch (const std::exception& error) {
    log_info("Skipping a message of the shell extension: ", error.what());
  }
  return true;
}
