// A queue of bytes in memory, between one thread that fills it and another that drains it.
// `mutex_` guards all of it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

class DataStream {
 public:
  size_t in_avail() const;
  // Appends a copy of the bytes and returns their count.
  size_t sputn(const char* bytes, size_t count);
  // Takes up to `count` bytes from the front and returns how many.
  size_t sgetn(char* buffer, size_t count);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> chunks_;
  size_t taken_from_front_ = 0;
  size_t waiting_ = 0;
};
