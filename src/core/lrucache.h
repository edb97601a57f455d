// A map of fixed capacity that forgets the entry used longest ago. `mutex_` guards all of it.
#pragma once

#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

template <typename Key, typename Value>
class LRUCache {
 public:
  explicit LRUCache(size_t capacity) : capacity_(capacity) {}

  bool exists(const Key& key) const {
    std::lock_guard lock(mutex_);
    return index_.contains(key);
  }

  // Counts as a use.
  Value get(const Key& key) {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) throw std::range_error("There is no such key in cache");
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->second;
  }

  void put(const Key& key, Value value) {
    std::lock_guard lock(mutex_);
    if (const auto found = index_.find(key); found != index_.end()) entries_.erase(found->second);
    entries_.emplace_front(key, std::move(value));
    index_[key] = entries_.begin();
    if (entries_.size() > capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
  }

 private:
  using Entries = std::list<std::pair<Key, Value>>;

  const size_t capacity_;
  mutable std::mutex mutex_;
  Entries entries_;  // the latest first
  std::unordered_map<Key, typename Entries::iterator> index_;
};
