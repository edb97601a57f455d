// Times as the services write them.
#pragma once

#include <cstdint>
#include <string>

// The UTC time in a format of `strftime`.
std::string format_utc(int64_t time, const char* format);

// 2019-05-15T12:30:00.00Z
std::string iso8601_time_t(int64_t time);
// 2019-05-15T12:30:00Z
std::string iso8601_time_t_no_milliseconds(int64_t time);

// Epoch seconds of an ISO 8601 time with an optional fraction and zone; 0 when it can't be read.
int64_t parseIso8601Time(const std::string& text);

// Epoch seconds of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"); 0 when it can't be read.
int64_t parse_http_date(const std::string& text);

// Seconds that local time was ahead of UTC at the first call.
int64_t time_offset();
