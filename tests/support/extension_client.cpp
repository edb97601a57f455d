#include "support/extension_client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

ExtensionClient::ExtensionClient(const std::string& announcement)
    : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const timeval patience{60, 0};
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(std::stoi(announcement));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("Can't connect to the extension socket");
  }
  send(announcement.substr(announcement.find(':') + 1));
}

void ExtensionClient::send(const std::string& line) {
  ::send(socket_.get(), (line + "\r\n").data(), line.size() + 2, MSG_NOSIGNAL);
}

std::optional<std::string> ExtensionClient::receive() {
  std::string line;
  for (char byte; !line.ends_with('\n'); line += byte) {
    const ssize_t got = ::recv(socket_.get(), &byte, 1, 0);
    if (got < 0 && errno == EAGAIN) throw std::runtime_error("The extension socket stays silent");
    if (got <= 0) return std::nullopt;
  }
  return line;
}
