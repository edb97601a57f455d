#include "core/random.h"

#include <openssl/rand.h>

#include <random>
#include <stdexcept>

std::string random_string(size_t count) {
  std::string text(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(text.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("The system gives no random numbers");
  }
  for (char& c : text) c = "0123456789ABCDEF"[c & 0xF];
  return text;
}

int random_int(int low, int high) {
  thread_local std::random_device device;
  return std::uniform_int_distribution(low, high)(device);
}
