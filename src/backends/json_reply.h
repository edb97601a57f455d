// From the JSON replies of a service to entries, by way of that service's reader of one record.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_request.h"

// Gives nothing for a value that is no record.
using RecordReader = std::function<std::optional<RepoObject>(const Json&)>;

// The entry that the whole reply describes, or the failure of the request or of the reader.
ConnectionResult entry_of(const HTTPConnectionResponse& response, const RecordReader& read);

// Appends the records in the array `member` of a page, but for those without a name. A page may
// lack the member. False when it is no object, or holds something else than records there.
bool append_entries(const Json& page, std::string_view member, const RecordReader& read,
                    std::vector<RepoObject>& entries);
// The same for a service that always sends the array: a reply without it is no page.
bool append_required_entries(const Json& page, std::string_view member, const RecordReader& read,
                             std::vector<RepoObject>& entries);

// The continuation tokens of one listing.
class PageTokens {
 public:
  // The token in `member`, which is empty on the last page. Nothing when it is no text, or came
  // before: the listing would end too soon, or never.
  std::optional<std::string> next(const Json& page, std::string_view member);

 private:
  std::set<std::string> seen_;
};
