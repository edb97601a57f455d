// The back-end for each value of the option "type".
#pragma once

#include <memory>
#include <string_view>

#include "core/connection.h"

// Null for an unknown type.
std::unique_ptr<Connection> make_connection(std::string_view type);
