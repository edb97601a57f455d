// Random values from the system's secure generator, so they may serve as tokens too.
#pragma once

#include <cstddef>
#include <string>

// `count` upper-case hexadecimal digits.
std::string random_string(size_t count);

// Uniform from `low` to `high`, both included.
int random_int(int low, int high);
