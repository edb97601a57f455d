// Whatever the volume has answered with success, the server has once the queue has drained.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "support/test_volume.h"

namespace {

const Tree START = {{"/a", "old a"},     {"/b", "old bb"},  {"/d/", ""},    {"/d/e/", ""},
                    {"/d/e/g", "old g"}, {"/d/f", "old f"}, {"/empty/", ""}};

const char* const SCRIPTS[] = {
    "write /n new; mv /n /m; mv /m /a",
    "write /n new; rm /n; mkdir /x; rmdir /x",
    "append /a more; mv /a /c",
    "append /a more; mv /a /b; write /a again",
    "append /a more; rm /a",
    "patch /d/f X 20; truncate /a 2; truncate /b 9; truncate /d/e/g 0",
    "mv /a /c; append /c more",
    "mv /a /c; rm /c",
    "mv /a /c; write /a new",
    "mv /a /c; mv /b /a; mv /c /b; read /a; read /b",
    "mv /a /c; mv /c /a; list /",
    "mv /a /b; mv /b /d/f; list /d",
    "rm /a; mkdir /a; write /a/x new",
    "rmdir /empty; write /empty new",
    "rm /a; write /a new; rm /a; list /",
    "mv /d /x; read /x/e/g; write /x/e/h new; mkdir /d; write /d/f other",
    "append /d/f more; mv /d/e /e; mv /d /e/d; mv /e /empty",
    "mkdir /x; mkdir /x/y; write /x/y/z new; mv /x /w; mv /a /w/y/a; mv /w /d/w",
    "mkdir /x; mv /a /x/a; mv /x/a /c; rmdir /x",
    "mv /d/f /f; rm /d/e/g; rmdir /d/e; rmdir /d; mv /f /d",
    "write /%_' new; mkdir /_; mv /d /_/%; mv /_ /%",
};

void expect_in_step(TestVolume& volume, const Tree& expected) {
  volume.drain();
  EXPECT_EQ(volume.server.tree(), expected);
  EXPECT_EQ(volume.tree(), expected);
}

struct Histories : testing::TestWithParam<Habits> {
  // Thousands of databases are made here, and each would wait for the disk.
  static void SetUpTestSuite() {
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", true);
  }
};

TEST_P(Histories, ScriptsReachTheServerWhateverHappensBetweenTheirSteps) {
  for (const char* script : SCRIPTS) {
    for (const char* between :
         {"", "step", "drain", "crash", "step; crash", "down; step; up; drain"}) {
      SCOPED_TRACE(concat(script, " with ", between));
      TestVolume volume(GetParam(), START);
      TreeModel model{START};
      for (const Operation& operation : parse_operations(script)) {
        ASSERT_EQ(volume.apply(operation), 0) << operation;
        model.apply(operation);
        volume.run(between);
      }
      expect_in_step(volume, model.tree);
      EXPECT_THAT(volume.host.lines("MORROWLANE_BACKGROUND_MESSAGE:"), testing::IsEmpty());
    }
  }
}

// One seeded history, with the queue, listings and faults mixed in.
constexpr int64_t STREAMED_FROM = 8;

class RandomHistory {
 public:
  RandomHistory(Habits habits, unsigned seed, int workers)
      : random_(seed), seed_(seed), workers_(workers), volume_(habits, START) {
    // Files of a few bytes are streamed, and none is too large for the cache.
    volume_.server.max_filesize = STREAMED_FROM - 1;
    volume_.server.max_size = 400;
    volume_.server.before = volume_.server.after = [this](const auto& request, const auto&) {
      return interfere(request);
    };
    if (workers > 0) volume_.start_workers(workers);
  }

  void play() {
    for (int step = 0; step < 120 && !testing::Test::HasFailure(); ++step) {
      chance(40) ? disturb() : operate();
      if (volume_.is_frozen()) note_and_apply({"crash", "", "", 0});
    }
    calm_ = true;
    volume_.run("up");
    expect_in_step(volume_, model_.tree);
    EXPECT_THAT(volume_.host.lines("MORROWLANE_BACKGROUND_MESSAGE:"), testing::IsEmpty());
  }

  ~RandomHistory() {
    calm_ = true;
    if (testing::Test::HasFailure()) {
      ADD_FAILURE() << "Seed " << seed_ << " with " << workers_ << " workers:\n" << log_;
    }
  }

 private:
  bool chance(unsigned percent) {
    std::lock_guard lock(random_mutex_);
    return random_() % 100 < percent;
  }

  int note_and_apply(const Operation& operation) {
    log_ += concat(operation, "; ");
    return volume_.apply(operation);
  }

  void operate() {
    std::unique_lock lock(random_mutex_);
    Operation operation = model_.random_operation(random_, 12);
    lock.unlock();
    // A file can't be truncated to a length that would have it streamed.
    if (operation.verb == "truncate") operation.number %= STREAMED_FROM;
    const bool was_operating = std::exchange(operating_, true);
    const bool online = !volume_.server.down && mofs_online;
    const int result = note_and_apply(operation);
    if (result == 0) model_.apply(operation);
    if (online) {
      EXPECT_EQ(result, 0) << operation;
      if (operation.verb == "read") {
        EXPECT_EQ(volume_.read(operation.path), model_.tree[operation.path]);
      }
    }
    operating_ = was_operating;
  }

  void disturb() {
    if (chance(70)) {
      stepping_ = true;
      note_and_apply({"step", "", "", 0});
      stepping_ = false;
    } else if (chance(60)) {
      list_some_folder();
    } else if (chance(30)) {
      volume_.freeze();
    } else {
      note_and_apply({volume_.server.down ? "up" : "down", "", "", 0});
    }
  }

  void list_some_folder() {
    std::string folder = "/";
    for (const auto& [path, content] : model_.tree) {
      if (path.ends_with('/') && chance(40)) folder = path.substr(0, path.size() - 1);
    }
    note_and_apply({"list", folder, "", 0});
  }

  // Runs just before and just after the server carries a request out.
  std::optional<ConnectionResultErrorCode> interfere(const std::string& request) {
    if (calm_ || request == "download") return std::nullopt;
    if (request != "listdir" && chance(5)) return NETWORK_ERROR;
    if (workers_ > 0 || std::this_thread::get_id() != thread_ || !stepping_ || operating_) {
      return std::nullopt;
    }
    if (chance(2)) volume_.freeze();
    // Only an upload lets every operation go on without waiting for it.
    if (request == "upload" && !volume_.is_frozen() && chance(30)) operate();
    return std::nullopt;
  }

  std::mutex random_mutex_;
  std::mt19937 random_;
  const unsigned seed_;
  const int workers_;
  const std::thread::id thread_ = std::this_thread::get_id();
  std::atomic<bool> calm_ = false;
  bool stepping_ = false;
  bool operating_ = false;
  std::string log_;
  TreeModel model_{START};
  TestVolume volume_;
};

// MOFS_SEEDS asks for a longer run.
unsigned seeds() {
  const char* wanted = std::getenv("MOFS_SEEDS");
  return wanted ? std::stoul(wanted) : 15;
}

TEST_P(Histories, RandomOnesReachTheServer) {
  for (unsigned seed = 1; seed <= seeds() && !HasFailure(); ++seed) {
    for (const int workers : {0, 1, 4}) {
      if (!HasFailure()) RandomHistory(GetParam(), seed, workers).play();
    }
  }
}

// The server refuses renames and deletions now and then, goes away and comes back, and the process
// crashes, while the queue drains.
class RefusingServer {
 public:
  RefusingServer(TestVolume& volume, unsigned seed) : volume_(volume), random_(seed) {
    volume.server.before = [this](const std::string& request, const std::string&) {
      // The folder refresher lists on a thread of its own, which draws nothing.
      if (std::this_thread::get_id() != test_thread_) return Answer();
      if (draining_ && random_() % 50 == 0) {
        frozen_at_ = volume_.host.lines().size();
        volume_.freeze();
      }
      if (draining_ && random_() % 20 == 0) return Answer(NETWORK_ERROR);
      const bool refused = (request == "rename" || request == "unlink") && random_() % 4 == 0;
      return refused ? Answer(FORBIDDEN) : std::nullopt;
    };
  }

  std::mt19937& random() { return random_; }

  // Whether the host line of this index came from a process that had crashed: the test lets it
  // run on until the step ends, but a real one would have told nothing more.
  bool is_lost(size_t line) const {
    return std::ranges::any_of(
        lost_lines_, [&](const auto& lost) { return line >= lost.first && line < lost.second; });
  }

  void drain() {
    draining_ = true;
    for (int step = 0; step < 1000 && !files_db->is_up_to_date(); ++step) {
      volume_.run("step");
      if (!volume_.is_frozen()) continue;
      lost_lines_.emplace_back(frozen_at_, volume_.host.lines().size());
      volume_.restart();
    }
    draining_ = false;
    volume_.drain();
  }

 private:
  using Answer = std::optional<ConnectionResultErrorCode>;

  TestVolume& volume_;
  std::mt19937 random_;
  const std::thread::id test_thread_ = std::this_thread::get_id();
  bool draining_ = false;
  size_t frozen_at_ = 0;
  std::vector<std::pair<size_t, size_t>> lost_lines_;
};

// The files that no move or deletion of a round concerns, nor one of a folder above them: those it
// starts with, and those it makes where nothing was. An undo moves only what its change moved, so
// these keep their names.
class UntouchedFiles {
 public:
  explicit UntouchedFiles(const Tree& start) {
    for (const auto& [path, content] : start) {
      if (!path.ends_with('/')) files_.insert(path);
    }
  }

  void note(const Operation& operation, const Tree& before) {
    const auto& [verb, path, text, number] = operation;
    if (verb == "write" && !before.contains(path) &&
        std::ranges::none_of(changed_,
                             [&](const auto& c) { return is_within(parent_key(path), c); })) {
      files_.insert(path);
    }
    if (verb != "mv" && verb != "rm" && verb != "mkdir" && verb != "rmdir") return;
    for (const std::string& changed : {path, verb == "mv" ? text : path}) {
      changed_.push_back(changed);
      std::erase_if(files_, [&](const std::string& file) { return is_within(file, changed); });
    }
  }

  const std::set<std::string>& files() const { return files_; }

 private:
  std::set<std::string> files_;
  std::vector<std::string> changed_;
};

// What the server refuses is undone, so the model can't say all of what the tree will be. But the
// volume and the server must end up alike, every file that was not deleted or overwritten is
// somewhere, and a file that no change of the tree concerns is where the model has it, unless its
// name was reported to be taken. While the queue drains, the server also goes away and the process
// crashes.
TEST_P(Histories, RefusalsLoseNoContentAndMoveNothingElse) {
  for (unsigned seed = 1; seed <= 4 * seeds() && !HasFailure(); ++seed) {
    TestVolume volume(GetParam(), START);
    RefusingServer server(volume, seed);
    std::mt19937& random = server.random();
    for (int round = 0; round < 3 && !HasFailure(); ++round) {
      TreeModel model{volume.tree()};
      UntouchedFiles untouched(model.tree);
      const size_t reported = volume.host.lines().size();
      std::string log = concat("Seed ", seed, ", from ", testing::PrintToString(model.tree), ": ");
      for (int step = 0; step < 15; ++step) {
        const Operation operation = model.random_operation(random, 12);
        log += concat(operation, "; ");
        ASSERT_EQ(volume.apply(operation), 0) << log;
        untouched.note(operation, model.tree);
        model.apply(operation);
      }
      SCOPED_TRACE(log);
      server.drain();
      // An old file that could not be deleted is left beside the new one, and reported.
      if (!volume.host.lines("MORROWLANE_BACKGROUND_MESSAGE:Could not delete the file").empty())
        break;
      const Tree stored = volume.server.tree();
      for (const auto& [path, content] : model.tree) {
        if (!content.empty()) {
          EXPECT_THAT(stored, testing::Contains(testing::Pair(testing::_, content)));
        }
      }
      const std::vector<std::string> lines = volume.host.lines();
      for (const std::string& file : untouched.files()) {
        const std::string taken = "MORROWLANE_BACKGROUND_MESSAGE:" + file + " is kept as ";
        if (std::any_of(lines.begin() + reported, lines.end(),
                        [&](const std::string& line) { return line.starts_with(taken); })) {
          continue;
        }
        EXPECT_THAT(stored, testing::Contains(testing::Pair(file, model.tree.at(file))));
      }
      EXPECT_EQ(volume.tree(), stored);
    }
  }
}

// Takes back what the host was told had been undone. A change of content, then one of the tree,
// and then the queue drains: so each undo takes back the one change of the tree, with what it
// replaced or deleted as it was just before, unsent bytes and all. False for a line that no undo
// of that change would give.
class Undos {
 public:
  Undos(Tree before_content, Tree before_tree, Operation change)
      : before_content_(std::move(before_content)),
        before_tree_(std::move(before_tree)),
        change_(std::move(change)) {}

  bool apply(const std::string& line, const Tree& stored, Tree& model) {
    const auto& [verb, path, target, number] = change_;
    const bool is_move = verb == "mv";
    if (line == concat("Could not rename ", path, " to ", target) && is_move) {
      model = before_tree_;
      return true;
    }
    if (line == concat("Could not delete ", path)) {
      if (verb == "rm" || verb == "rmdir") {
        model = before_tree_;
        return true;
      }
      // The content went to the target by an upload, and the server kept its old copy.
      if (is_move && before_content_.contains(path)) {
        model[path] = before_content_.at(path);
        return true;
      }
    }
    // Putting back what was put aside for the rename was refused too. Its name is random.
    const std::string kept = concat(target, " is kept as ", parent_key(target), "/replaced-");
    if (is_move && line.starts_with(kept)) {
      const std::string aside = line.substr(line.find(" is kept as ") + 12);
      // A folder that a rename replaces is empty.
      const std::string slash = model.contains(target + "/") ? "/" : "";
      if (!model.contains(target + slash)) return false;
      model[aside + slash] = model.at(target + slash);
      model.erase(target + slash);
      return true;
    }
    // The rename was made, but not the deletion of the file that it replaced, which stays beside
    // if the server had it. The server may also refuse to delete what it does not have.
    if (is_move && line == concat("Could not delete the file that ", target, " replaces")) {
      auto replaced = before_content_.find(target);
      if (replaced == before_content_.end()) replaced = before_content_.find(target + "/");
      for (const auto& [name, content] : stored) {
        if (!model.contains(name) && replaced != before_content_.end() &&
            content == replaced->second && name.ends_with('/') == replaced->first.ends_with('/')) {
          model[name] = content;
          return true;
        }
      }
      return true;
    }
    return false;
  }

 private:
  const Tree before_content_;
  const Tree before_tree_;
  const Operation change_;
};

TEST_P(Histories, EachRefusedChangeIsUndoneExactly) {
  for (unsigned seed = 1; seed <= 2 * seeds() && !HasFailure(); ++seed) {
    TestVolume volume(GetParam(), START);
    RefusingServer server(volume, seed);
    TreeModel model{START};
    std::string log = concat("Seed ", seed, ": ");
    const auto pick = [&](const std::set<std::string>& verbs) {
      for (;;) {
        Operation operation = model.random_operation(server.random(), 12);
        if (verbs.contains(operation.verb)) return operation;
      }
    };
    for (int round = 0; round < 12 && !HasFailure(); ++round) {
      const Tree before_content = model.tree;
      const Operation content = pick({"write", "append", "patch", "truncate", "read"});
      const size_t reported = volume.host.lines().size();
      log += concat(content, "; ");
      ASSERT_EQ(volume.apply(content), 0) << log;
      model.apply(content);
      if (server.random()() % 5 == 0) {
        log += "crash; ";
        volume.run("crash");
      }
      const Tree before_tree = model.tree;
      const Operation change = pick({"mv", "rm", "rmdir", "mkdir"});
      log += concat(change, "; ");
      ASSERT_EQ(volume.apply(change), 0) << log;
      model.apply(change);
      server.drain();

      const Tree stored = volume.server.tree();
      Undos undos(before_content, before_tree, change);
      const std::vector<std::string> lines = volume.host.lines();
      const std::string prefix = "MORROWLANE_BACKGROUND_MESSAGE:";
      for (auto line = lines.begin() + reported; line != lines.end(); ++line) {
        if (!line->starts_with(prefix) || server.is_lost(line - lines.begin())) continue;
        const std::string message = line->substr(prefix.size());
        log += concat("(", message, ") ");
        EXPECT_TRUE(undos.apply(message, stored, model.tree)) << log;
      }
      // Where the server keeps both, the volume can show only one of them.
      const auto is_twin = [](const auto& entry) {
        return entry.first.find("(twin)") != std::string::npos;
      };
      if (std::ranges::any_of(stored, is_twin)) break;
      EXPECT_EQ(stored, model.tree) << log;
      EXPECT_EQ(volume.tree(), model.tree) << log;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, Histories, testing::ValuesIn(ALL_HABITS),
                         testing::PrintToStringParamName());

}  // namespace
