#include "http/json.h"

#include <algorithm>
#include <limits>

#include "core/text.h"

namespace {

// Copying or writing a value recurses once for each level.
constexpr int DEEPEST_NESTING = 200;

bool is_nested_too_deeply(std::string_view text) {
  int64_t depth = 0;
  bool in_string = false;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string) {
      if (c == '\\') ++at;
    } else if (c == '[' || c == '{') {
      if (++depth > DEEPEST_NESTING) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

int64_t whole_part(double number) {
  using Limits = std::numeric_limits<int64_t>;
  if (number >= static_cast<double>(Limits::max())) return Limits::max();
  if (number <= static_cast<double>(Limits::min())) return Limits::min();
  return static_cast<int64_t>(number);
}

}  // namespace

Json parse_json(std::string_view text) {
  if (is_nested_too_deeply(text)) return nullptr;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  return value;
}

const Json& json_member(const Json& object, std::string_view name) {
  static const Json missing;
  const auto found = object.find(name);
  return found == object.end() ? missing : *found;
}

const Json& json_array(const Json& object, std::string_view name) {
  static const Json empty = Json::array();
  const Json& member = json_member(object, name);
  return member.is_array() ? member : empty;
}

std::optional<std::string> json_text(const Json& object, std::string_view name) {
  const Json& member = json_member(object, name);
  if (member.is_string()) return member.get<std::string>();
  if (member.is_number_integer()) return member.dump();
  return std::nullopt;
}

std::optional<int64_t> json_integer(const Json& object, std::string_view name) {
  const Json& member = json_member(object, name);
  if (member.is_string()) return parse_number<int64_t>(member.get_ref<const std::string&>());
  if (member.is_number_float()) return whole_part(member.get<double>());
  if (member.is_number_unsigned()) {
    return std::min<uint64_t>(member.get<uint64_t>(), std::numeric_limits<int64_t>::max());
  }
  if (member.is_number_integer()) return member.get<int64_t>();
  return std::nullopt;
}

std::optional<int64_t> json_size(const Json& object, std::string_view name) {
  const std::optional<int64_t> size = json_integer(object, name);
  return json_member(object, name).is_number() && size >= 0 ? size : std::nullopt;
}

bool json_flag(const Json& object, std::string_view name) {
  const Json& member = json_member(object, name);
  return member.is_boolean() && member.get<bool>();
}

std::optional<std::string> dump_json(const Json& value, bool ascii_only) {
  try {
    return value.dump(-1, ' ', ascii_only);
  } catch (const Json::type_error&) {
    return std::nullopt;
  }
}
