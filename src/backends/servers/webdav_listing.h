// Reads a WebDAV server's answers to PROPFIND. It keeps no state.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/connection.h"

// Appends the entries of the folder at `folder_url`. False, with nothing appended, when the reply
// is not a whole listing.
bool read_webdav_listing(std::string_view reply, std::string_view folder_url,
                         std::vector<RepoObject>& entries);

// The entry at `url` of a reply to a PROPFIND of depth 0 there, or nothing when the reply is not
// a whole one or tells of no entry there.
std::optional<RepoObject> read_webdav_entry(std::string_view reply, std::string_view url);

// `usage` with the figures that the reply has put in.
Usage read_webdav_quota(std::string_view reply, Usage usage);
