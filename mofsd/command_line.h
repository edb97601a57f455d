// The daemon's arguments, sorted by whom they are for.
#pragma once

#include <string>
#include <vector>

struct CommandLine {
  // `arguments` begins with the program's name.
  explicit CommandLine(const std::vector<std::string>& arguments);

  bool wants_usage = false;
  std::string mount_point;  // empty when none is given; else a whole path
  std::string error;        // what makes the command line unusable, if anything
  std::vector<std::string> raw_options;
  std::vector<std::string> fuse_arguments;  // the program's name first, and no mount point
};

void print_usage();
