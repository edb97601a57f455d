// The folder on which the volume appears, from its choice until the process ends.
//
// `release` may run on any thread; the one field that changes after construction is atomic.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

#include "platform/descriptor.h"

class MountPoint {
 public:
  // Takes the folder `given`; when that is empty, makes one after the volume's name. A mount that a
  // killed daemon left there is cleared. Throws when there is no folder to be had.
  MountPoint(const std::string& given, const std::string& name);

  const std::string& path() const { return path_; }

  // What is mounted here now is our own FUSE volume.
  void adopt_mount();
  // Unmounts our volume, but never another's, and removes a folder of our own choice.
  void release();

 private:
  static constexpr dev_t NO_DEVICE = 0;

  void take(const std::string& given);
  void choose(const std::string& name);

  std::string path_;
  Descriptor claim_;  // locks a folder of our own choice against daemons that start beside us
  std::atomic<dev_t> device_ = NO_DEVICE;
};
