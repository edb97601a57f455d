// The channel to the kernel that the FUSE library reads requests from and writes answers to.
//
// The kernel clears the set-id bits and the capabilities of a file that is written to, and so asks
// for its attribute "security.capability" before every write: a round trip to this daemon as long
// as the write's own. Of a file system that says it clears them itself, it asks no more than once
// a file. This volume has neither to clear: no mode that it gives has a set-id bit, chmod changes
// nothing, and no "security." attribute can be set. Our FUSE library has no way to say so, so this
// channel adds it to the library's answer to the kernel's first request, when the kernel offers it.
//
// In the same way it tells the kernel to list folders with the attributes of each name, and puts
// such listings together from the library's plain listings and look-ups, which the library alone
// knows how to answer.
#pragma once

#include <fuse_lowlevel.h>

// Takes the place of `kernel`, the channel of a mount, which it destroys. Null when it fails; the
// volume is then to be unmounted without a channel.
fuse_chan* wrap_kernel_channel(fuse_chan* kernel);
