// Outgoing TCP connections, for a protocol that libcurl does not carry.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "platform/descriptor.h"

namespace platform {

struct TcpConnection {
  Descriptor socket;           // does not block; none when no address accepted the connection
  std::string resolver_error;  // why the name has no address; empty when it has one
};

// Tries the host's addresses in the resolver's order, each for at most `limit`.
TcpConnection connect_tcp(const std::string& host, const std::string& port,
                          std::chrono::milliseconds limit);

enum SocketState {
  SOCKET_SILENT,
  SOCKET_READY,
  SOCKET_CLOSED,  // and everything that came before has been read
};

// Waits at most `limit` for the socket to get ready for one of the two.
SocketState wait_for_socket(const Descriptor& socket, bool to_read, bool to_write,
                            std::chrono::milliseconds limit);

// Tells the peer that nothing more comes, and drops what it sends until it ends the connection, at
// most for `limit`. Closing a socket with bytes unread would lose those that are still on their
// way.
void finish_sending(const Descriptor& socket, std::chrono::milliseconds limit);

// The bytes that have come, at most `buffer.size()` of them: 0 once the peer has ended, or a
// negated error number (-EAGAIN when none are there yet).
ssize_t receive(const Descriptor& socket, std::span<char> buffer);
// The same from a socket that another owns, such as an agent's, waiting as that socket does.
ssize_t receive(int socket, std::span<char> buffer);
// The bytes taken, or a negated error number, with the flags of send().
ssize_t send(int socket, std::span<const char> bytes, int flags);

// While held, small writes wait in the kernel to go out together; `push_writes` sends them.
void hold_writes(const Descriptor& socket);
void push_writes(const Descriptor& socket);

// Ends the connection and keeps the descriptor, on which every call then fails at once.
void cut_connection(const Descriptor& socket);

}  // namespace platform
