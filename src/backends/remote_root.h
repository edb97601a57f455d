// The remote root of a back-end that puts it before every path, and so has no id to look it up by.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/connection.h"

// Lists the folder at a path as the service names it, remote root included.
using RemoteListing =
    std::function<ConnectionResult(const std::string& remote_path, std::vector<RepoObject>&)>;

// False when `remote_root` is missing or is no folder, so that nothing could be shown or stored
// there. Its parent's listing tells, whatever the service answers for the listing of a file; when
// no folder above it can be listed, as in an outage, the root is given the benefit of the doubt.
// `connection` decides which names are one.
bool may_be_remote_folder(std::string remote_root, const RemoteListing& list,
                          Connection& connection);
