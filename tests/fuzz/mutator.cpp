#include "fuzz/mutator.h"

#include <algorithm>

#include "core/text.h"

namespace {

using namespace std::string_view_literals;

constexpr size_t LONGEST_INPUT = 256 * 1024;

// clang-format off
constexpr std::string_view NUMBERS[] = {
    "0", "-1", "0.5", "2147483648", "9223372036854775807", "-9223372036854775808",
    "18446744073709551615", "99999999999999999999999", "1e308", "-1e308"};
constexpr std::string_view JSON_VALUES[] = {
    "null", "true", "false", "[]", "{}", "[null]", "[[]]", "[{}]", "[\"\"]", "\"\"", "\"a\""};
constexpr std::string_view TEXTS[] = {
    "", " ", ".", "..", "/", "//", "://", "%", "%0", "%00", "%2F", "\\u0000", "e\xcc\x81", "&#0;",
    "&#xFFFFFFFFF;", "&", "9999-99-99T99:99:99+99:99", "-999--9--9T-9:-9:-9-", "99999999999999"};
constexpr std::string_view SYNTAX[] = {
    "\\ud800", "\xff", "\xe2\x82", "\0"sv, "<a>", "</a>", "<a/>", "</>", "<!", "<?", "<![CDATA[",
    "[", "{\"a\":", "\"", "\r", "\n", "\f", "\f204 ", "\f301 ", "\f401 ", "\f403 ", "\f409 "};
// clang-format on

// The length of the JSON value with which `text` begins.
size_t json_value_length(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') in_string = !in_string;
    if (in_string) continue;
    if (c == '[' || c == '{') ++depth;
    if ((c == ',' && depth == 0) || ((c == ']' || c == '}') && --depth < 0)) return at;
  }
  return text.size();
}

}  // namespace

std::string Mutator::next(const std::vector<std::string>& inputs) {
  std::string input = below(2) ? inputs.front() : one_of(inputs);
  do {
    change(input, one_of(inputs));
    input.resize(std::min(input.size(), LONGEST_INPUT));
  } while (below(2));
  return input;
}

std::string Mutator::piece_of(const std::string& text) {
  const size_t start = below(text.size() + 1);
  return text.substr(start, 1 + below(size_t{1} << below(9)));
}

// Blind changes mostly break the syntax, behind which the readers only begin. So more than half of
// the changes replace one whole value.
void Mutator::change(std::string& input, const std::string& other) {
  const size_t at = below(input.size() + 1);
  const auto number_or = [&](const auto& values) {
    return below(2) ? one_of(NUMBERS) : one_of(values);
  };
  const auto after = [&](std::string_view mark) {
    const size_t found = input.find(mark, at);
    return found == std::string::npos ? at : found + mark.size();
  };
  const auto replace_text = [&](size_t start, std::string_view ends) {
    input.replace(start, input.find_first_of(ends, start) - start, number_or(TEXTS));
  };

  const size_t kind = below(14);
  if (kind < 8 && contains(input, "</")) {
    replace_text(after(">"), "<");
  } else if (kind < 8 && !contains(input, "\":")) {
    replace_text(after(std::string(1, one_of(" =,-:"sv))), " ;,-:\n");
  } else if (kind < 3) {
    replace_text(after(":\""), "\"");
  } else if (kind < 8) {
    const size_t start = after(below(4) ? "\":" : "[");
    input.replace(start, json_value_length(input.substr(start)), number_or(JSON_VALUES));
  } else if (kind == 8) {
    input.replace(at, 1, 1, static_cast<char>(below(256)));
  } else if (kind == 9) {
    input.insert(at, one_of(SYNTAX));
  } else if (kind == 10) {
    input.erase(at, piece_of(input).size());
  } else if (kind == 11) {
    input.insert(at, piece_of(other));
  } else if (kind == 12) {
    input.erase(at, input.find(one_of("\n\f"sv), at) - at);
  } else {  // deep nesting, long names, many entries
    const std::string piece = below(2) ? piece_of(input) : std::string(number_or(SYNTAX));
    std::string run;
    for (size_t left = size_t{1} << below(below(16) + 1); left > 0; --left) run += piece;
    input.insert(at, run);
  }
}
