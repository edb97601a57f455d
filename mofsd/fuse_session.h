// Mounting the volume and serving it.
#pragma once

#include <string>
#include <vector>

#include "mount_point.h"

// Serves the volume in the foreground, and ends the process when it is unmounted. Returns only
// when it can't be mounted, the FUSE library having said why on standard error.
void serve_volume(MountPoint& mount_point, const std::vector<std::string>& fuse_arguments);
