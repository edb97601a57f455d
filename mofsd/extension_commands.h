// What the shell extension may ask of the daemon.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

// Throws for a command that it does not know, and for a value that does not fit the command.
void run_extension_command(const std::string& command, const nlohmann::json& value);
