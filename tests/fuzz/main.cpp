// Feeds spoiled replies to the code that reads them. None may crash it, hang it or make it throw.
//
//   fuzz_replies            a few inputs for each reader, the same ones each time
//   fuzz_replies SECONDS    random inputs for that long
//   fuzz_replies FILE       the input that a failed run left behind
//
// Built with MOFS_FUZZ, it goes on from every input that took a new road through the back-ends.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "fuzz/mutator.h"
#include "fuzz/readers.h"
#include "support/test_clock.h"

namespace {

constexpr int ROUNDS_AS_A_TEST = 100;
constexpr unsigned SECONDS_UNTIL_HUNG = 60;
constexpr size_t LONGEST_KEPT_INPUT = 4096;

// The steps from one block of code to the next that any input took, by a hash of their addresses.
constexpr size_t STEP_SLOTS = 1 << 20;
bool steps_seen[STEP_SLOTS];
size_t step_count = 0;
uintptr_t last_block = 0;

// Holds the reader's name and the current input, so that they outlive a crash of any kind.
class Evidence {
 public:
  Evidence() { std::cout << "Should this fail, its input is in " << path_ << std::endl; }
  void discard() { std::filesystem::remove(path_); }

  void record(const Reader& reader, const std::string& input) {
    file_.seekp(0) << reader.name << '\n' << input << std::flush;
    std::filesystem::resize_file(path_, file_.tellp());
  }

 private:
  const std::string path_ = std::filesystem::absolute(concat("fuzz-input-", getpid()));
  std::ofstream file_{path_};
};

struct Campaign {
  Reader reader;
  std::vector<std::string> inputs;
  int understood = 0;
};

int replay(const std::string& path) {
  std::ifstream file(path);
  std::string name;
  std::getline(file, name);
  const std::vector<Reader> readers = all_readers();
  const auto reader = std::ranges::find(readers, name, &Reader::name);
  if (reader == readers.end()) throw std::runtime_error(path + " holds no input");
  reader->read({std::istreambuf_iterator<char>(file), {}});
  return 0;
}

int fuzz(unsigned seed, const std::function<bool(int round)>& goes_on) {
  Evidence evidence;
  const auto feed = [&](const Reader& reader, const std::string& input) {
    evidence.record(reader, input);
    alarm(SECONDS_UNTIL_HUNG);
    return reader.read(input);
  };

  std::vector<Campaign> campaigns;
  for (const Reader& reader : all_readers()) {
    if (!feed(reader, reader.good_input))
      throw std::logic_error(reader.name + " needs a new input");
    campaigns.push_back({reader, {reader.good_input}});
  }

  Mutator mutator(seed);
  int round = 0;
  for (; goes_on(round); ++round) {
    for (Campaign& campaign : campaigns) {
      const std::string input = mutator.next(campaign.inputs);
      const size_t steps_before = step_count;
      campaign.understood += feed(campaign.reader, input);
      if (step_count > steps_before && input.size() <= LONGEST_KEPT_INPUT) {
        campaign.inputs.push_back(input);
      }
    }
  }

  for (const Campaign& campaign : campaigns) {
    std::cout << campaign.reader.name << ": " << round << " inputs, " << campaign.understood
              << " understood, " << campaign.inputs.size() << " kept\n";
  }
  std::cout << "Survived " << round * campaigns.size() << " inputs" << std::endl;
  evidence.discard();
  return 0;
}

}  // namespace

// The compiler's instrumentation calls this in every block.
extern "C" void __sanitizer_cov_trace_pc() {
  const auto block = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  bool& seen = steps_seen[(block ^ last_block) % STEP_SLOTS];
  step_count += !seen;
  seen = true;
  last_block = block >> 1;
}

int main(int argc, char** argv) {
  TestClock clock;
  mofs_v5 = false;  // the mode that has the revisions view
  if (argc < 2) return fuzz(1, [](int round) { return round < ROUNDS_AS_A_TEST; });

  const std::optional<int> seconds = parse_number<int>(argv[1]);
  if (!seconds) return replay(argv[1]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
  return fuzz(std::random_device()(), [&](int) { return std::chrono::steady_clock::now() < end; });
}
