// Sequences of file operations, and a plain model of the tree that they must lead to.
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"

struct Operation {
  // write, append, patch, truncate, read, mv, rm, mkdir or rmdir; a test may add its own.
  std::string verb;
  std::string path;
  std::string text;    // the bytes to write, or the target of "mv"
  int64_t number = 0;  // the offset of "patch", or the length of "truncate"
};
std::ostream& operator<<(std::ostream& out, const Operation& operation);

// Reads "write /a text; patch /a text 3; truncate /a 2; mv /a /b".
std::vector<Operation> parse_operations(const std::string& script);

struct TreeModel {
  Tree tree;

  // Verbs that it does not know change nothing.
  void apply(const Operation& operation);
  // One that can be made now. The names are few, so that operations often meet.
  Operation random_operation(std::mt19937& random, size_t longest_text) const;

 private:
  bool allows(const Operation& operation) const;
  bool has_entries(const std::string& folder) const;
};
