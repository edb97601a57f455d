#include "backends/servers/ftp_listing.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "core/clock.h"
#include "core/text.h"

namespace {

constexpr std::array<std::string_view, 12> MONTHS = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr int64_t LARGEST_NUMBER = std::numeric_limits<int64_t>::max() / 16;
constexpr int64_t LARGEST_DATE_FIELD = 9999;
constexpr int64_t OLDEST_DATE_WITHOUT_YEAR = std::chrono::days(350) / 1s;

// Takes a line apart from the left. Once it is at the end it stays there and gives empty fields,
// so a format asks only once whether the line was long enough.
class Scanner {
 public:
  explicit Scanner(std::string_view line) : rest_(line) {}

  std::string_view rest() const { return rest_; }
  bool at_end() const { return rest_.empty(); }

  std::string_view until(std::string_view stops) { return take(rest_.find_first_of(stops)); }
  void skip_all(char character) { take(rest_.find_first_not_of(character)); }
  bool skip_one(char character) { return rest_.starts_with(character) && !take(1).empty(); }

  // The text before the next `separator`; the whole run of separators is passed.
  std::string_view field(char separator) {
    const std::string_view text = until({&separator, 1});
    skip_all(separator);
    return text;
  }

 private:
  std::string_view take(size_t count) {
    const std::string_view taken = rest_.substr(0, count);
    rest_.remove_prefix(taken.size());
    return taken;
  }

  std::string_view rest_;
};

// Servers put all sorts of things where a number belongs, which is no reason to hide the entry.
int64_t decimal_value(std::string_view digits) {
  int64_t value = 0;
  for (const char digit : digits) {
    value = std::clamp<int64_t>(value * 10 + (digit - '0'), 0, LARGEST_NUMBER);
  }
  return value;
}

int date_field(std::string_view digits) {
  return static_cast<int>(std::min(decimal_value(digits), LARGEST_DATE_FIELD));
}

// From 0; -1 for a text that is no month.
int month_number(std::string_view name) {
  const auto found = std::ranges::find_if(
      MONTHS, [&](std::string_view month) { return equals_ignoring_case(name, month); });
  return found == MONTHS.end() ? -1 : static_cast<int>(found - MONTHS.begin());
}

// A day or month past the end counts on into the next month or year.
int64_t day_start(int year, int month, int mday) {
  using namespace std::chrono;
  const sys_days first = (std::chrono::year(year) / January + months(month)) / 1;
  return (first + days(mday - 1)).time_since_epoch() / 1s;
}

// UNIX leaves out the year of recent dates. The server's clock may be somewhat ahead of ours.
int64_t guess_day_start(int month, int mday) {
  using namespace std::chrono;
  const int64_t now = now_seconds();
  int year = static_cast<int>(year_month_day(floor<days>(sys_seconds(seconds(now)))).year()) - 1;
  while (now - day_start(year, month, mday) >= OLDEST_DATE_WITHOUT_YEAR) ++year;
  return day_start(year, month, mday);
}

void set_time(ListingLine& entry, int64_t day, int hour, int minute) {
  entry.mtime_type = ListingLine::TO_THE_MINUTE;
  entry.mtime = day + hour * 3600 + minute * 60;
}

void set_size(ListingLine& entry, std::string_view digits) {
  entry.size_type = ListingLine::EXACT_SIZE;
  entry.size = decimal_value(digits);
}

void apply_eplf_fact(ListingLine& entry, std::string_view fact) {
  if (fact.empty()) return;
  const std::string_view value = fact.substr(1);
  switch (fact.front()) {
    case '/':
      entry.can_cwd = true;
      break;
    case 'r':
      entry.can_retrieve = true;
      break;
    case 's':
      set_size(entry, value);
      break;
    case 'm':
      entry.mtime_type = ListingLine::EXACT_TIME;
      entry.mtime = decimal_value(value);
      break;
    case 'i':
      entry.id_type = ListingLine::UNIQUE_ID;
      entry.id = value;
      break;
  }
}

// +i12.345,m1557923400,r,s280,<tab>notes.txt
std::optional<ListingLine> parse_eplf(std::string_view line) {
  ListingLine entry;
  Scanner scanner(line.substr(1));
  std::string_view fact = scanner.until(",\t");
  for (; scanner.skip_one(','); fact = scanner.until(",\t")) apply_eplf_fact(entry, fact);
  if (!scanner.skip_one('\t')) return std::nullopt;
  entry.name = scanner.rest();
  return entry;
}

bool set_unix_time(ListingLine& entry, int month, int mday, std::string_view time_or_year) {
  if (time_or_year.size() < 4) return false;
  const size_t colon = time_or_year.size() - 3;
  if (time_or_year.size() <= 5 && time_or_year[colon] == ':') {
    set_time(entry, guess_day_start(month, mday), date_field(time_or_year.substr(0, colon)),
             date_field(time_or_year.substr(colon + 1)));
  } else {
    entry.mtime_type = ListingLine::TO_THE_DAY;
    entry.mtime = day_start(date_field(time_or_year), month, mday);
  }
  return true;
}

// -rw-r--r--   1 ann  staff   280 May 15 12:30 notes.txt
std::optional<ListingLine> parse_unix(std::string_view line) {
  ListingLine entry;
  const bool is_link = line[0] == 'l';
  entry.can_cwd = is_link || line[0] == 'd';
  entry.can_retrieve = is_link || line[0] == '-';

  Scanner scanner(line);
  scanner.field(' ');
  // NetPresenz writes "folder" in place of both the link count and the owner.
  const std::string_view links = scanner.field(' ');
  if (links.size() != 6 || links[0] != 'f') scanner.field(' ');

  // The group may be missing, so the size is whatever stands before the month.
  std::string_view field = scanner.field(' ');
  do {
    set_size(entry, field);
    field = scanner.field(' ');
  } while (month_number(field) < 0 && !scanner.at_end());

  const int mday = date_field(scanner.field(' '));
  const std::string_view time_or_year = scanner.until(" ");
  if (!scanner.skip_one(' ') || !set_unix_time(entry, month_number(field), mday, time_or_year)) {
    return std::nullopt;
  }

  entry.name = scanner.rest();
  if (is_link) entry.name = entry.name.substr(0, entry.name.find(" -> "));
  const bool is_netware = line[1] == ' ' || line[1] == '[';
  if (is_netware && entry.name.size() > 3 && entry.name.starts_with("   ")) {
    entry.name.remove_prefix(3);
  }
  return entry;
}

// NOTES.TXT;2   1/3   15-MAY-2019 12:30:44 [STAFF,ANN] (RWED,RWED,,)
std::optional<ListingLine> parse_vms(std::string_view line) {
  constexpr std::string_view FOLDER_SUFFIX = ".DIR";
  ListingLine entry;
  Scanner scanner(line);
  entry.name = scanner.until(";");
  entry.can_cwd = entry.name.ends_with(FOLDER_SUFFIX) && entry.name != FOLDER_SUFFIX;
  entry.can_retrieve = !entry.can_cwd;
  if (entry.can_cwd) entry.name.remove_suffix(FOLDER_SUFFIX.size());

  scanner.field(' ');  // the version
  scanner.field(' ');  // the blocks, which give no exact size
  const int mday = date_field(scanner.field('-'));
  const int month = month_number(scanner.field('-'));
  const int year = date_field(scanner.field(' '));
  const int hour = date_field(scanner.field(':'));
  const int minute = date_field(scanner.until(": "));
  if (month < 0 || scanner.at_end()) return std::nullopt;
  set_time(entry, day_start(year, month, mday), hour, minute);
  return entry;
}

// 05-15-19  12:30PM        280 notes.txt
std::optional<ListingLine> parse_dos(std::string_view line) {
  ListingLine entry;
  Scanner scanner(line);
  const int month = date_field(scanner.field('-')) - 1;
  const int mday = date_field(scanner.field('-'));
  int year = date_field(scanner.field(' '));
  if (year < 50) year += 2000;
  if (year < 1000) year += 1900;

  int hour = date_field(scanner.field(':'));
  const int minute = date_field(scanner.until("AP"));
  if (hour == 12) hour = 0;
  scanner.skip_one('A');
  if (scanner.skip_one('P')) hour += 12;
  scanner.skip_one('M');
  scanner.skip_all(' ');
  set_time(entry, day_start(year, month, mday), hour, minute);

  const std::string_view size = scanner.field(' ');
  if (scanner.at_end()) return std::nullopt;
  entry.can_cwd = size.starts_with('<');
  entry.can_retrieve = !entry.can_cwd;
  if (entry.can_retrieve) set_size(entry, size);
  entry.name = scanner.rest();
  return entry;
}

}  // namespace

std::optional<ListingLine> parse_listing_line(std::string_view line) {
  if (line.size() < 2) return std::nullopt;
  if (line[0] == '+') return parse_eplf(line);
  if (contains("-bcdlps", line.substr(0, 1))) return parse_unix(line);
  // A ";" proves nothing: the name in an MS-DOS line may hold one too.
  if (auto entry = parse_vms(line)) return entry;
  return line[0] >= '0' && line[0] <= '9' ? parse_dos(line) : std::nullopt;
}
