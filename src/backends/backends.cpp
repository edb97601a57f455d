#include "backends/backends.h"

#include <map>

#include "backends/servers/ssh_connection.h"

namespace {

using Maker = std::unique_ptr<Connection> (*)();

template <typename Backend>
std::unique_ptr<Connection> make() {
  return std::make_unique<Backend>();
}

const std::map<std::string_view, Maker> BACKENDS = {
    // Servers
    {"sftp", make<SSHConnection>},

    // Object stores

    // Cloud drives
};

}  // namespace

std::unique_ptr<Connection> make_connection(std::string_view type) {
  const auto found = BACKENDS.find(type);
  return found == BACKENDS.end() ? nullptr : found->second();
}
