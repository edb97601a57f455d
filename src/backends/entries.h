// Entries and figures that back-ends make in the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/connection.h"

// What a path-based back-end answers for an entry that it has just stored or moved, dated now.
RepoObject changed_entry(const std::string& path, bool isdir, int64_t size = 0);

// Whether the service has given the entry this id: it is neither empty nor temporary.
inline bool is_service_id(const std::string& id) { return !id.empty() && !isTempID(id); }

// A folder of which the service tells no more than its name, dated now.
RepoObject plain_folder(const std::string& name);
// The same for the common prefix of an object store's names, such as "2019/summer/".
RepoObject folder_of_prefix(std::string_view prefix);

// A read-only folder that the service has no object for, dated now.
RepoObject virtual_folder(const std::string& name, const std::string& id);
RepoObject shared_with_me_folder();

// An account that is over its quota has no free space.
Usage usage_of_quota(uint64_t quota, uint64_t used);
// The same, but a full account counts as empty, so that the service decides about a write.
Usage lenient_usage_of_quota(uint64_t quota, uint64_t used);
