#include "store/data_stream.h"

size_t DataStream::in_avail() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

size_t DataStream::sputn(const char* bytes, size_t count) {
  std::string chunk(bytes, count);
  std::lock_guard lock(mutex_);
  chunks_.push_back(std::move(chunk));
  waiting_ += count;
  return count;
}

size_t DataStream::sgetn(char* buffer, size_t count) {
  std::lock_guard lock(mutex_);
  size_t copied = 0;
  while (copied < count && !chunks_.empty()) {
    const size_t taken = chunks_.front().copy(buffer + copied, count - copied, taken_from_front_);
    copied += taken;
    taken_from_front_ += taken;
    if (taken_from_front_ == chunks_.front().size()) {
      chunks_.pop_front();
      taken_from_front_ = 0;
    }
  }
  waiting_ -= copied;
  return copied;
}

void DataStream::clear() {
  std::lock_guard lock(mutex_);
  chunks_.clear();
  taken_from_front_ = 0;
  waiting_ = 0;
}
