#include "core/time_format.h"

#include <cstdio>
#include <ctime>

#include "core/clock.h"

namespace {

// Seconds ahead of UTC for "+02:30", "-0800" or "+01"; 0 for "Z" and anything else.
int zone_offset(const char* zone) {
  if (*zone != '+' && *zone != '-') return 0;
  int hours = 0;
  int minutes = 0;
  if (std::sscanf(zone + 1, "%2d:%2d", &hours, &minutes) < 2) {
    std::sscanf(zone + 1, "%2d%2d", &hours, &minutes);
  }
  return (*zone == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
}

}  // namespace

std::string format_utc(int64_t time, const char* format) {
  const std::time_t seconds = time;
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  char text[64];
  return {text, std::strftime(text, sizeof text, format, &fields)};
}

std::string iso8601_time_t(int64_t time) { return format_utc(time, "%Y-%m-%dT%H:%M:%S.00Z"); }

std::string iso8601_time_t_no_milliseconds(int64_t time) {
  return format_utc(time, "%Y-%m-%dT%H:%M:%SZ");
}

int64_t parseIso8601Time(const std::string& text) {
  std::tm fields{};
  int length = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &fields.tm_year, &fields.tm_mon,
                  &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &length) < 6) {
    return 0;
  }
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  const size_t zone = text.find_first_not_of(".0123456789", length);
  const int offset = zone == std::string::npos ? 0 : zone_offset(&text[zone]);
  return timegm(&fields) - offset;
}

int64_t parse_http_date(const std::string& text) {
  std::tm fields{};
  return strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &fields) ? timegm(&fields) : 0;
}

int64_t time_offset() {
  static const int64_t offset = [] {
    const std::time_t now = now_seconds();
    std::tm fields{};
    localtime_r(&now, &fields);
    return fields.tm_gmtoff;
  }();
  return offset;
}
