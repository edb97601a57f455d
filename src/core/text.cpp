#include "core/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_unreserved(char c) {
  return (lower(c) >= 'a' && lower(c) <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_hex(std::string& text, unsigned char byte, const char* digits) {
  text += digits[byte >> 4];
  text += digits[byte & 0xF];
}

std::string normalized(std::string_view text, int form, utf8proc_custom_func convert = nullptr) {
  if (std::ranges::all_of(text, [](unsigned char c) { return c < 0x80; })) return std::string(text);
  utf8proc_uint8_t* mapped = nullptr;
  const auto length = utf8proc_map_custom(
      reinterpret_cast<const utf8proc_uint8_t*>(text.data()), std::ssize(text), &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | form), convert, nullptr);
  const std::unique_ptr<void, decltype(&std::free)> owner(mapped, &std::free);
  return length < 0 ? std::string(text) : std::string(reinterpret_cast<char*>(mapped), length);
}

}  // namespace

std::string ReplaceString(std::string subject, std::string_view search,
                          std::string_view replacement) {
  if (search.empty()) return subject;
  // Replacing in place would move the rest each time, which takes minutes for a hostile text.
  std::string replaced;
  size_t done = 0;
  for (size_t at; (at = subject.find(search, done)) != std::string::npos;
       done = at + search.size()) {
    replaced.append(subject, done, at - done).append(replacement);
  }
  if (done == 0) return subject;
  return replaced.append(subject, done);
}

std::string trim_copy(std::string_view text) {
  constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(WHITE_SPACE);
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(WHITE_SPACE) - first + 1));
}

std::string to_upper(std::string_view text) {
  std::string raised(text);
  std::ranges::transform(raised, raised.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return raised;
}

std::string to_lower(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), lower);
  return lowered;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, lower, lower);
}

std::optional<int64_t> leading_number(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const int64_t number = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end != text.c_str() ? std::optional(number) : std::nullopt;
}

std::string percent_encode(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    if (is_unreserved(c)) {
      encoded += c;
    } else {
      encoded += '%';
      append_hex(encoded, c, "0123456789ABCDEF");
    }
  }
  return encoded;
}

UrlPieces::UrlPieces(std::string_view text) {
  constexpr std::string_view SCHEME_END = "://";
  const size_t scheme_end = text.find(SCHEME_END);
  scheme = text.substr(0, scheme_end);
  if (scheme_end == std::string_view::npos) return;
  has_scheme = true;

  const std::string_view rest = text.substr(scheme_end + SCHEME_END.size());
  const size_t slash = std::min(rest.find('/'), rest.size());
  authority = rest.substr(0, slash);
  tail = rest.substr(slash);
  const size_t question_mark = std::min(tail.find('?'), tail.size());
  path = tail.substr(0, question_mark);
  query = tail.substr(std::min(question_mark + 1, tail.size()));
}

std::string quote_uri(std::string_view text) {
  return ReplaceString(percent_encode(text), "%2F", "/");
}

std::string unquote_uri(std::string_view text) {
  std::string decoded;
  for (size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (c == '%' && at + 2 < text.size()) {
      if (const auto byte = parse_number<unsigned char>(text.substr(at + 1, 2), 16)) {
        c = static_cast<char>(*byte);
        at += 2;
      }
    }
    if (c == '\0') break;
    decoded += c;
  }
  return decoded;
}

std::string encode_base64(std::string_view bytes) {
  std::string encoded;
  for (size_t at = 0; at < bytes.size(); at += 3) {
    const size_t count = std::min<size_t>(3, bytes.size() - at);
    unsigned group = 0;
    for (size_t i = 0; i < count; ++i) {
      group |= static_cast<unsigned char>(bytes[at + i]) << (16 - 8 * i);
    }
    for (size_t i = 0; i < 4; ++i) {
      encoded += i <= count ? base64_chars[(group >> (18 - 6 * i)) & 0x3F] : '=';
    }
  }
  return encoded;
}

std::string to_hex(std::string_view bytes) {
  std::string digits;
  for (const char byte : bytes) append_hex(digits, byte, "0123456789abcdef");
  return digits;
}

std::string HexToBytes(std::string_view digits) {
  std::string bytes;
  for (size_t at = 0; at + 1 < digits.size(); at += 2) {
    bytes += static_cast<char>(parse_number<unsigned char>(digits.substr(at, 2), 16).value_or(0));
  }
  return bytes;
}

std::string normalized_string(std::string_view text) { return normalized(text, UTF8PROC_COMPOSE); }

std::string normalized_stringd(std::string_view text) {
  return normalized(text, UTF8PROC_DECOMPOSE);
}

std::string caseless_string(std::string_view text) {
  // Letter by letter: full case folding would make one name of "Maße" and "Masse".
  return normalized(to_lower(text), UTF8PROC_COMPOSE,
                    [](utf8proc_int32_t letter, void*) { return utf8proc_tolower(letter); });
}
