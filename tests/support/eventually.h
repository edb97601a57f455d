// Waiting for a condition, in real time.
#pragma once

#include <chrono>
#include <thread>

// Whether `holds()` came true within the limit.
template <typename Condition>
[[nodiscard]] bool eventually(Condition holds,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto pause = std::chrono::microseconds(50); !holds();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  return true;
}
