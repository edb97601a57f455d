// The code that reads what a server sends, each piece with a good input to start from.
//
// An input holds the replies to one operation, with "\f" between them. The last is given to every
// further request. A reply that begins with three digits and a blank has that status, else 200.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct Reader {
  std::string name;
  // Says whether anything came of the input. Throws when it sees the code misbehave.
  std::function<bool(const std::string& input)> read;
  std::string good_input;
};

std::vector<Reader> all_readers();
