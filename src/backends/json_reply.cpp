#include "backends/json_reply.h"

ConnectionResult entry_of(const HTTPConnectionResponse& response, const RecordReader& read) {
  if (!response.ok) return result_of(response);
  std::optional<RepoObject> entry = read(response.json());
  return entry ? ConnectionResult(std::move(*entry)) : GENERIC_ERROR;
}

bool append_entries(const Json& page, std::string_view member, const RecordReader& read,
                    std::vector<RepoObject>& entries) {
  const Json& records = json_member(page, member);
  if (!page.is_object() || !(records.is_array() || records.empty())) return false;
  for (const Json& record : records) {
    std::optional<RepoObject> entry = read(record);
    if (!entry) return false;
    if (!entry->name.empty()) entries.push_back(std::move(*entry));
  }
  return true;
}

std::optional<std::string> PageTokens::next(const Json& page, std::string_view member) {
  if (json_member(page, member).is_null()) return "";
  const std::optional<std::string> token = json_text(page, member);
  return token && seen_.insert(*token).second ? token : std::nullopt;
}

bool append_required_entries(const Json& page, std::string_view member, const RecordReader& read,
                             std::vector<RepoObject>& entries) {
  return json_member(page, member).is_array() && append_entries(page, member, read, entries);
}
