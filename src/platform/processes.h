// Other processes, and what the system grants to this one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Empty when it can't be found out.
std::string process_name(pid_t pid);

// $HOME, or else the user's entry in the system's table. Empty when neither names one.
std::string home_folder();

// Every file that is open on the volume holds a descriptor, so this takes all that are allowed.
void raise_descriptor_limit();

// Has all threads allocate from one pool. With a pool each, the memory that one thread's download
// has freed is of no use to the next thread's listing.
void share_memory_between_threads();

// Has blocks of half a megabyte and more go back to the system when freed. Otherwise the pool
// raises that bar to the size of the blocks that a download frees, takes the next ones from the
// heap, and keeps hundreds of megabytes after a few large reads have ended.
void return_large_blocks_when_freed();

// Gives the system the pages of the pool that nothing uses. A pool shrinks by itself only from its
// top, so the smaller blocks of many downloads at once, freed in any order, would stay with it.
void return_free_memory();

struct HelperResult {
  bool succeeded = false;
  std::string output;  // both its streams, or why it could not be started
};

// Runs a system program to its end, without a shell and without our standard streams, which belong
// to the host. `environment` holds NAME=value texts to add.
HelperResult run_helper(const std::vector<std::string>& arguments,
                        std::vector<std::string> environment = {});

}  // namespace platform
