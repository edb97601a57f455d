// Spoils an input a little. The same seed gives the same inputs.
#pragma once

#include <random>
#include <string>
#include <vector>

class Mutator {
 public:
  explicit Mutator(unsigned seed) : random_(seed) {}

  // One of `inputs`, most often the first, with a few changes.
  std::string next(const std::vector<std::string>& inputs);

 private:
  size_t below(size_t limit) { return random_() % limit; }
  const auto& one_of(const auto& choices) { return choices[below(std::size(choices))]; }
  std::string piece_of(const std::string& text);
  void change(std::string& input, const std::string& other);

  std::mt19937 random_;
};
