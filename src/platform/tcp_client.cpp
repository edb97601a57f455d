#include "platform/tcp_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

namespace {

void set_cork(const Descriptor& socket, int on) {
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

Descriptor connect_to(const addrinfo& address, std::chrono::milliseconds limit) {
  Descriptor socket(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             address.ai_protocol));
  if (!socket) return {};
  if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return {};
    if (platform::wait_for_socket(socket, false, true, limit) != platform::SOCKET_READY) return {};
  }
  // A small request must not be held back until the one before it is acknowledged.
  const int on = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket;
}

}  // namespace

platform::TcpConnection platform::connect_tcp(const std::string& host, const std::string& port,
                                              std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* first = nullptr;
  if (const int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &first)) {
    return {{}, ::gai_strerror(error)};
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(first, ::freeaddrinfo);

  TcpConnection connection;
  for (const addrinfo* next = first; next && !connection.socket; next = next->ai_next) {
    connection.socket = connect_to(*next, limit);
  }
  return connection;
}

platform::SocketState platform::wait_for_socket(const Descriptor& socket, bool to_read,
                                                bool to_write, std::chrono::milliseconds limit) {
  pollfd wanted{socket.get(), short((to_read ? POLLIN : 0) | (to_write ? POLLOUT : 0)), 0};
  int ready = 0;
  do {
    ready = ::poll(&wanted, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return SOCKET_SILENT;

  char next = 0;
  const ssize_t waiting = ::recv(socket.get(), &next, 1, MSG_PEEK);
  return waiting > 0 || (waiting < 0 && errno == EAGAIN) ? SOCKET_READY : SOCKET_CLOSED;
}

void platform::finish_sending(const Descriptor& socket, std::chrono::milliseconds limit) {
  using std::chrono::steady_clock;
  ::shutdown(socket.get(), SHUT_WR);
  const auto deadline = steady_clock::now() + limit;
  char unread[4096];
  while (limit.count() > 0 && wait_for_socket(socket, true, false, limit) &&
         ::recv(socket.get(), unread, sizeof unread, MSG_DONTWAIT) > 0) {
    limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
  }
}

ssize_t platform::receive(const Descriptor& socket, std::span<char> buffer) {
  const ssize_t count = ::recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  return count < 0 ? -errno : count;
}

ssize_t platform::receive(int socket, std::span<char> buffer) {
  const ssize_t count = ::recv(socket, buffer.data(), buffer.size(), 0);
  return count < 0 ? -errno : count;
}

ssize_t platform::send(int socket, std::span<const char> bytes, int flags) {
  const ssize_t count = ::send(socket, bytes.data(), bytes.size(), flags);
  return count < 0 ? -errno : count;
}

void platform::hold_writes(const Descriptor& socket) { set_cork(socket, 1); }

void platform::push_writes(const Descriptor& socket) {
  set_cork(socket, 0);
  set_cork(socket, 1);
}

void platform::cut_connection(const Descriptor& socket) { ::shutdown(socket.get(), SHUT_RDWR); }
