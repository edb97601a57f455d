// The operations that the FUSE library calls, each of which goes to the `MoFS` front.
#pragma once

#include <fuse.h>

#include <string>

fuse_operations make_fuse_table();

// The name of the process behind the request that this thread is serving.
std::string fuse_caller_name();
