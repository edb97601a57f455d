#include "backends/servers/ftp_entries.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "backends/servers/ftp_listing.h"
#include "core/connection.h"
#include "core/paths.h"
#include "core/text.h"

namespace {

// YYYYMMDDHHMMSS in UTC, perhaps with a fraction; 0 when it is not that.
int64_t time_of_fact(const std::string& text) {
  constexpr size_t DIGITS = 14;
  if (text.size() < DIGITS || !parse_number<uint64_t>(text.substr(0, DIGITS))) return 0;
  std::tm time{};
  std::sscanf(text.c_str(), "%4d%2d%2d%2d%2d%2d", &time.tm_year, &time.tm_mon, &time.tm_mday,
              &time.tm_hour, &time.tm_min, &time.tm_sec);
  time.tm_year -= 1900;
  time.tm_mon -= 1;
  return timegm(&time);
}

// "type=file;size=12; name"
std::optional<RepoObject> mlsd_entry(const std::string& line) {
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  std::map<std::string, std::string> facts = {{"type", "file"}};
  for (const std::string& fact : Connection::split(to_lower(line.substr(0, blank)), ';')) {
    const std::vector<std::string> parts = Connection::split(fact, '=');
    if (parts.size() >= 2) facts[parts[0]] = parts[1];
  }
  if (facts["type"] != "file" && facts["type"] != "dir") return std::nullopt;

  RepoObject entry;
  entry.name = line.substr(blank + 1);
  entry.isdir = facts["type"] == "dir" ? KIND_FOLDER : KIND_FILE;
  entry.size = std::max<int64_t>(parse_number<int64_t>(facts["size"]).value_or(0), 0);
  entry.mtime = entry.atime = time_of_fact(facts["modify"]);
  return entry;
}

std::optional<RepoObject> list_entry(const std::string& line) {
  const std::optional<ListingLine> parsed = parse_listing_line(line);
  if (!parsed) return std::nullopt;
  RepoObject entry;
  entry.name = parsed->name;
  entry.isdir = parsed->can_cwd ? KIND_FOLDER : KIND_FILE;
  entry.size = parsed->size;
  entry.mtime = parsed->mtime;
  return entry;
}

void read_lines(const std::string& reply, std::optional<RepoObject> (*read)(const std::string&),
                std::vector<RepoObject>& entries) {
  for (std::string& line : Connection::split(reply, '\n')) {
    std::erase(line, '\r');
    std::optional<RepoObject> entry = read(line);
    if (!entry || !is_entry_name(entry->name)) continue;
    entry->permissions = LISTED_PERMISSIONS;
    entries.push_back(std::move(*entry));
  }
}

}  // namespace

void read_mlsd_reply(const std::string& reply, std::vector<RepoObject>& entries) {
  read_lines(reply, mlsd_entry, entries);
}

void read_list_reply(const std::string& reply, std::vector<RepoObject>& entries) {
  read_lines(reply, list_entry, entries);
}
