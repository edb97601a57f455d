// Reads one line of an FTP server's LIST reply, for which no standard exists. It knows EPLF, the
// UNIX layout (also as NetWare and NetPresenz write it), VMS and MS-DOS. It keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The texts point into the line that was read.
struct ListingLine {
  // A line names no time zone, so its date and time are read as UTC.
  enum TimeType { NO_TIME, EXACT_TIME, TO_THE_MINUTE, TO_THE_DAY };
  enum SizeType { NO_SIZE, EXACT_SIZE };
  enum IdType { NO_ID, UNIQUE_ID };

  std::string_view name;      // may be empty, "." or ".."
  bool can_cwd = false;       // a folder or a link
  bool can_retrieve = false;  // a file or a link
  SizeType size_type = NO_SIZE;
  int64_t size = 0;  // never negative
  TimeType mtime_type = NO_TIME;
  int64_t mtime = 0;
  IdType id_type = NO_ID;
  std::string_view id;
};

// `line` is without its line end. Nothing for one that describes no entry, such as a summary.
std::optional<ListingLine> parse_listing_line(std::string_view line);
