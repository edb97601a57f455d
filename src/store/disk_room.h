// The room left on the disk of the cache, above a reserve for the database and its log. Nothing is
// sent that can't be recorded, so a disk that unsent content had filled to the last byte would stay
// full for good.
//
// Measuring would cost a write of one byte a fifth of its time, so a write may go by the last
// figure while that is a moment old and what was written since leaves the reserve untouched. Room
// that another program takes shows at the next measure; it could as well be taken just after one.
//
// `mutex_` guards the figures; it is a leaf lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/clock.h"

class DiskRoom {
 public:
  explicit DiskRoom(std::string folder) : folder_(std::move(folder)) {}

  // Whether the reserve is untouched, measured now. True when the disk can't tell.
  bool measure();
  // Whether a write of `bytes` leaves the reserve untouched, measuring when the last figure is old
  // or too near it. Counts them as written when so.
  bool has_room_for(uint64_t bytes);

 private:
  bool measure_locked();

  const std::string folder_;
  std::mutex mutex_;
  bool known_ = false;
  uint64_t free_ = 0;   // at the last measure
  uint64_t spent_ = 0;  // by writes since
  Milliseconds measured_at_{};
};
