// Turns an FTP server's listing into entries. A line that describes no file or folder is skipped.
#pragma once

#include <string>
#include <vector>

#include "core/repo_object.h"

// Both append to `entries`.
void read_mlsd_reply(const std::string& reply, std::vector<RepoObject>& entries);
void read_list_reply(const std::string& reply, std::vector<RepoObject>& entries);
