#include "backends/servers/ftp_listing.h"

#include <gmock/gmock.h>

#include <random>
#include <vector>

#include "core/log.h"
#include "core/time_format.h"
#include "support/test_clock.h"

namespace {

class FtpListing : public testing::Test {
 protected:
  FtpListing() { set_date("2019-06-01"); }

  void set_date(const std::string& date) {
    clock.advance(std::chrono::seconds(parseIso8601Time(date + "T12:00:00Z") - now_seconds()));
  }

  // name|kind|size|time, each as far as the line gave it.
  static std::string describe(std::string_view line) {
    const auto entry = parse_listing_line(line);
    if (!entry) return "no entry";
    constexpr const char* TIME_FORMATS[] = {"", "%F %T", "%F %R", "%F"};
    return concat(entry->name, "|", entry->can_cwd ? "d" : "", entry->can_retrieve ? "f" : "", "|",
                  entry->size_type ? concat(entry->size) : "", "|",
                  format_utc(entry->mtime, TIME_FORMATS[entry->mtime_type]));
  }

  TestClock clock;
};

const std::pair<std::string, std::string> LINES[] = {
    {"+i12.345,m1557923401,r,s280,\ta, b", "a, b|f|280|2019-05-15 12:30:01"},
    {"+/,,x1,s5\tdocs", "docs|d||"},
    {"+r,s280, no tab", "no entry"},

    {"-rw-r--r--   1 ann  staff  5000000000 Jan 29 03:26 a b", "a b|f|5000000000|2019-01-29 03:26"},
    {"-rw-r--r--   1 ann  280 FEB 29  1996  a -> b", " a -> b|f|280|1996-02-29"},
    {"drwxr-xr-x   2 ann  may  512 Apr  8 9:05 docs", "docs|d|512|2019-04-08 09:05"},
    {"lrwxrwxrwx   1 ann  staff  7 Jan 25  2001 bin -> usr/bin", "bin|df|7|2001-01-25"},
    {"crw-rw-rw-   1 root root  1,   3 Jan 25  2001 null", "null||3|2001-01-25"},
    {"d [R----F--] ann   512   Jan 16 18:53    docs", "docs|d|512|2019-01-16 18:53"},
    {"- [R----F--] ann   280   Jan 16 18:53   a", "  a|f|280|2019-01-16 18:53"},
    {"drwxrwxr-x   folder   2 May 10  1996 docs", "docs|d|2|1996-05-10"},
    {"-rw-r--r--   1 ann  staff  280 Jan 29 994 a", "no entry"},
    {"-rw-r--r--   1 ann  staff  280 June 29 1994 a", "no entry"},
    {"-rw-r--r--   1 ann  staff  280 Jan 29 1994", "no entry"},

    {"NOTES.TXT;2   1/3  15-MAY-2019 12:30:44 [ANN] (RWED,,,)", "NOTES.TXT|f||2019-05-15 12:30"},
    {"2018.DIR;1   1  5-MAR-2018 08:09 [ANN] (RWE,,,)", "2018|d||2018-03-05 08:09"},
    {".DIR;1   1  5-MAR-2018 08:09 [ANN]", ".DIR|f||2018-03-05 08:09"},
    {"NOTES.TXT;2   1  15-MAI-2019 12:30 [ANN]", "no entry"},

    {"04-27-00  12:09AM       <DIR>          my docs", "my docs|d||2000-04-27 00:09"},
    {"04-27-49  12:09PM                  280 a", "a|f|280|2049-04-27 12:09"},
    {"04-27-50  01:09PM                  280 a;b", "a;b|f|280|1950-04-27 13:09"},
    {"12-31-1999  11:59PM                  0 a", "a|f|0|1999-12-31 23:59"},
    {"04-27-00  13:09                    280 a", "no entry"},
    {"04-27-00  01:09PM                  280 ", "no entry"},

    {"total 14786", "no entry"},
    {"Total of 2 files, 6 blocks.", "no entry"},
    {"d", "no entry"},
    {"", "no entry"},
};

TEST_F(FtpListing, ReadsEveryFormat) {
  for (const auto& [line, expected] : LINES) EXPECT_EQ(describe(line), expected) << line;
  EXPECT_EQ(parse_listing_line(LINES[0].first)->id, "12.345");
}

TEST_F(FtpListing, DateWithoutYearIsAtMostTwoWeeksAhead) {
  const auto date_of = [](const std::string& day) {
    return describe("-rw------- 1 ann 0 " + day + " 10:00 a").substr(6, 10);
  };
  EXPECT_EQ(date_of("Jun 14"), "2019-06-14");
  EXPECT_EQ(date_of("Jun 20"), "2018-06-20");
  set_date("2024-12-31");
  EXPECT_EQ(date_of("Jan 1"), "2025-01-01");
  EXPECT_EQ(date_of("Feb 29"), "2024-02-29");
}

// Most telling under the sanitizers: each line has an allocation of exactly its length.
TEST_F(FtpListing, DamagedLinesStayWithinBounds) {
  const std::string noise[] = {" ", "-", ":", "/", "\t", "\xff", std::string(40, '9')};
  std::mt19937 random(1);
  for (int round = 0; round < 50'000; ++round) {
    std::string text = LINES[random() % std::size(LINES)].first;
    text.insert(random() % (text.size() + 1), noise[random() % std::size(noise)]);
    if (round % 2) text.resize(random() % text.size());
    const std::vector<char> line(text.begin(), text.end());

    const auto entry = parse_listing_line({line.data(), line.size()});
    if (!entry) continue;
    ASSERT_GE(entry->size, 0) << text;
    ASSERT_THAT(text, testing::HasSubstr(std::string(entry->name)));
  }
}

}  // namespace
