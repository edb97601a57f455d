// Small operations on texts. Letter case and white space are those of ASCII.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Replaces every `search` from the left; what was put in is not searched again.
std::string ReplaceString(std::string subject, std::string_view search,
                          std::string_view replacement);

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string trim_copy(std::string_view text);
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
bool equals_ignoring_case(std::string_view a, std::string_view b);

// The number that is all of `text`, if it is one and fits.
template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base = 10) {
  Number number{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number, base);
  return error == std::errc() && stop == end ? std::optional(number) : std::nullopt;
}
// The decimal number with which `text` begins, after any white space, if it fits.
std::optional<int64_t> leading_number(const std::string& text);

// A URL in pieces, as views into its text: nothing is checked, decoded or put in another case.
// The authority ends at the first "/" after "://", so a "?" before it stays in the authority;
// the path goes from that "/" up to the first "?". A text without "://" is all scheme.
struct UrlPieces {
  explicit UrlPieces(std::string_view text);

  bool has_scheme = false;  // the text holds "://"
  std::string_view scheme;
  std::string_view authority;  // with user information and port
  std::string_view path;
  std::string_view query;
  std::string_view tail;  // path and query as written, with the "?" between them
};

// Percent-encodes every byte but letters, digits and "-._~".
std::string percent_encode(std::string_view text);
// The same, but "/" stays.
std::string quote_uri(std::string_view text);
// Undoes percent-encoding; "+" stays, and the result ends before a zero byte.
std::string unquote_uri(std::string_view text);

inline constexpr std::string_view base64_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
std::string encode_base64(std::string_view bytes);

std::string to_hex(std::string_view bytes);
std::string HexToBytes(std::string_view digits);

// Unicode normalisation forms C and D. A text that is not UTF-8 comes back unchanged.
std::string normalized_string(std::string_view text);
std::string normalized_stringd(std::string_view text);
// Form C with the letters of every script in lower case, as services that ignore case compare
// names.
std::string caseless_string(std::string_view text);
