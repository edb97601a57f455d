// What the daemon prints: JSON log lines on standard output, plain diagnostics on standard error.
// Every text goes out as exactly one line, so that no name can pose as a message to the host.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

// The parts as `operator<<` writes them, one after the other.
template <typename... Parts>
std::string concat(const Parts&... parts) {
  std::ostringstream text;
  (text << ... << parts);
  return std::move(text).str();
}

// Sets up the loggers "http", "info" and "json". Until then, log lines are dropped.
void configure_logging();

void write_log(const char* logger, const std::string& message);
// A debug line of the logger "json", whose message is itself a JSON text.
void log_json(const std::string& document);

template <typename... Parts>
void log_http(const Parts&... parts) {
  write_log("http", concat(parts...));
}

template <typename... Parts>
void log_info(const Parts&... parts) {
  write_log("info", concat(parts...));
}

// Writes one line to standard output.
void print_line(std::string_view text);
void print_error_line(std::string_view text);

// Writes one line to standard error.
template <typename... Parts>
void print_error(const Parts&... parts) {
  print_error_line(concat(parts...));
}

// A key=value argument fit to be shown: a secret value, or a password in an address, is hidden.
std::string masked_option(std::string_view argument);

// Numbers that tie the log lines of one operation together, from 0.
int next_log_id();
