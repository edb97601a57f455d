// Reading and writing the services' JSON without exceptions: a reply may hold anything, and a file
// name need not be UTF-8.
//
// The readers take any value. What is no object has no members, so they can be chained:
//   json_text(json_member(reply, "parent"), "id").value_or("")
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

using Json = nlohmann::json;

// Null when `text` is not JSON, or is nested deeper than any service would.
Json parse_json(std::string_view text);

// These two refer into `object`, which must outlive the result.
// Null when the member is missing.
const Json& json_member(const Json& object, std::string_view name);
// An empty array when the member is missing or no array.
const Json& json_array(const Json& object, std::string_view name);

// A text, or a whole number written in decimal.
std::optional<std::string> json_text(const Json& object, std::string_view name);
// A number without its fraction and cut to the range, or a text that is a whole number.
std::optional<int64_t> json_integer(const Json& object, std::string_view name);
// A count of bytes or entries: a number, not a text, and not below 0.
std::optional<int64_t> json_size(const Json& object, std::string_view name);
// Whether the member is there and true.
bool json_flag(const Json& object, std::string_view name);

// The compact form; nothing when a text in `value` is not UTF-8. With `ascii_only`, everything
// outside printable ASCII is escaped, so that the result fits in a header.
std::optional<std::string> dump_json(const Json& value, bool ascii_only = false);
