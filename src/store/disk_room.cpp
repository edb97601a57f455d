#include "store/disk_room.h"

#include "platform/mounts.h"

namespace {

constexpr uint64_t DISK_RESERVE = 8 << 20;
// How long a figure stands for what the disk has. Short beside what it takes another program to
// fill a disk, long beside a write of one byte.
constexpr Milliseconds FIGURE_AGE = 1ms;
// What a write may take beyond its bytes: the block that it begins.
constexpr uint64_t BLOCK = 4096;

}  // namespace

bool DiskRoom::measure() {
  std::lock_guard lock(mutex_);
  return measure_locked();
}

bool DiskRoom::has_room_for(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  const uint64_t cost = bytes + BLOCK;
  const bool fresh = known_ && steady_now() - measured_at_ < FIGURE_AGE;
  if (!fresh || free_ < DISK_RESERVE + spent_ + cost) {
    if (!measure_locked()) return false;
  }
  spent_ += cost;
  return true;
}

bool DiskRoom::measure_locked() {
  const auto free = platform::free_space(folder_);
  known_ = free.has_value();
  free_ = free.value_or(0);
  spent_ = 0;
  measured_at_ = steady_now();
  return !known_ || free_ >= DISK_RESERVE;
}
