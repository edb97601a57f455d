#include "support/mounted_histories.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <list>
#include <set>
#include <shared_mutex>

#include "core/clock.h"
#include "core/log.h"
#include "core/paths.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/history.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned DEFAULT_SEEDS = 6;
constexpr unsigned SEEDS_PER_MOUNT = 40;
constexpr int STEPS = 40;
// The queue lets a change rest for two seconds, so some pauses end before its turn and some after.
constexpr int LONGEST_PAUSE_MS = 2600;
constexpr char BIG_FILE[] = "/big";
// Far more than the sockets between daemon and server can hold.
constexpr size_t BIG_FILE_SIZE = 32 << 20;
constexpr std::chrono::seconds DRAIN_LIMIT = 300s;

// What each history finds on the server, and so not in the cache.
constexpr char START[] =
    "write /a old-a; mkdir /b; write /b/a old-ba; mkdir /b/b; write /b/b/c% old-bbc;"
    "write /b/d'_ old-bd; write /c% old-c; mkdir /d'_";

int error_of(int result) { return result == 0 ? 0 : errno; }

// These return 0 or errno. Content counts as written only once the file is closed.
int write_bytes(const std::string& path, int flags, const std::string& bytes, off_t offset = 0) {
  const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0666);
  if (file < 0) return errno;
  int error = 0;
  for (size_t done = 0; done < bytes.size() && error == 0;) {
    const ssize_t count = ::pwrite(file, &bytes[done], bytes.size() - done, offset + done);
    if (count < 0) error = errno;
    done += count;
  }
  const int closed = error_of(::close(file));
  return error != 0 ? error : closed;
}

int read_bytes(const std::string& path, std::string& bytes) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return errno;
  bytes.clear();
  for (char block[1 << 16];;) {
    const ssize_t count = ::read(file.get(), block, sizeof block);
    if (count <= 0) return error_of(count);
    bytes.append(block, count);
  }
}

int list_names(const std::string& folder, std::string& names) {
  std::error_code error;
  std::set<std::string> sorted;
  for (fs::directory_iterator at(folder, error); !error && at != end(at); at.increment(error)) {
    sorted.insert(at->path().filename());
  }
  for (const std::string& name : sorted) names += name + "/";
  return error.value();
}

int carry_out(const std::string& folder, const Operation& operation, std::string& read) {
  const auto& [verb, name, text, number] = operation;
  const std::string path = folder + name;
  if (verb == "write") return write_bytes(path, O_CREAT | O_TRUNC, text);
  if (verb == "append") return write_bytes(path, O_APPEND, text);
  if (verb == "patch") return write_bytes(path, 0, text, number);
  if (verb == "truncate") return error_of(::truncate(path.c_str(), number));
  if (verb == "read") return read_bytes(path, read);
  if (verb == "list") return list_names(path, read);
  if (verb == "mv") return error_of(::rename(path.c_str(), (folder + text).c_str()));
  if (verb == "rm") return error_of(::unlink(path.c_str()));
  if (verb == "mkdir") return error_of(::mkdir(path.c_str(), 0777));
  return error_of(::rmdir(path.c_str()));
}

// For a local folder. Returns what was read.
std::string must_carry_out(const std::string& folder, const Operation& operation) {
  std::string read;
  if (const int error = carry_out(folder, operation, read)) {
    throw std::runtime_error(concat(operation, " failed in ", folder, ": ", std::strerror(error)));
  }
  return read;
}

bool has_content(const Operation& operation) {
  return operation.verb == "write" || operation.verb == "append" || operation.verb == "patch";
}

// Starts a thread whose exception fails the test, and which is joined with its owner.
std::jthread start_thread(const std::string& name, std::function<void()> work) {
  return std::jthread([name, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& error) {
      ADD_FAILURE() << name << ": " << error.what();
    }
  });
}

// One daemon with its server, and the faults that befall them.
class Mount {
 public:
  Mount(std::unique_ptr<FolderAccount> served, Faults faults, int workers, unsigned seed)
      : account(std::move(served)),
        daemon(*account),
        faults(faults),
        name(concat(account->options()["type"], " with ", workers, " workers",
                    faults & KILLS ? ", kills" : "", faults & OUTAGES ? ", outages" : "")),
        random_(seed) {
    if (workers > 1) daemon.options["mofs"] = "1";
  }

  void start() {
    // The upload that the first kill cuts short replaces a file on every other mount.
    if (faults & KILLS && random_() % 2) {
      write_file(account->data_folder() + BIG_FILE, std::string(BIG_FILE_SIZE, 'o'));
    }
    daemon.start();
    if (faults & KILLS) kill_during_upload();
  }

  void disturb_while(const std::function<bool()>& is_busy) {
    while (faults != NO_FAULTS && is_busy()) {
      // Mostly short, since after a start or an outage all that is owed goes out at once.
      std::this_thread::sleep_for(Milliseconds(random_() % (random_() % 2 ? 4000 : 400)));
      if (faults == KILLS || (faults & KILLS && random_() % 2)) {
        kill();
        restart();
      } else {
        ++outages;
        account->go_down();
        std::this_thread::sleep_for(Milliseconds(random_() % 3000));
        if (faults & KILLS && random_() % 2) {
          kill();
          restart();
        }
        account->come_back();
        // The daemon takes up to two seconds to notice.
        std::this_thread::sleep_for(Milliseconds(random_() % 6000));
      }
    }
  }

  // The daemon says that it is up to date only after it has had work to do.
  void drain() {
    const Operation last{"write", "/last", "done"};
    std::string unused;
    must_carry_out(expected.path(), last);
    const auto is_drained = [&] {
      return fs::exists(account->data_folder() + last.path) &&
             daemon.lines("MORROWLANE_STATUS:").back() == "Up to date";
    };
    EXPECT_TRUE(eventually([&] { return carry_out(daemon.mount_point, last, unused) == 0; }));
    EXPECT_TRUE(eventually(is_drained, DRAIN_LIMIT)) << name;
    expect_no_complaint();
  }

  const std::unique_ptr<FolderAccount> account;
  Daemon daemon;
  const TempFolder expected;
  const Faults faults;
  const std::string name;
  // Shared for each use of the mount, which between two daemons is a plain local folder.
  std::shared_mutex in_use;
  std::atomic<bool> is_dead = false;
  std::atomic<int> kills = 0;
  std::atomic<int> outages = 0;
  std::atomic<int> failed_operations = 0;

 private:
  void expect_no_complaint() {
    EXPECT_THAT(daemon.lines("MORROWLANE_BACKGROUND_MESSAGE:"), testing::IsEmpty()) << name;
  }

  void kill() {
    ++kills;
    is_dead = true;
    daemon.kill();
    expect_no_complaint();
  }

  void restart() {
    std::lock_guard lock(in_use);
    daemon.start();
    is_dead = false;
  }

  // Chance alone seldom hits the middle of a transfer. No other file lies in the server's root.
  void kill_during_upload() {
    const auto has_fragment = [&] {
      std::error_code gone;
      for (const auto& entry : fs::directory_iterator(account->data_folder())) {
        const uintmax_t size = entry.file_size(gone);
        if (size > 0 && size < BIG_FILE_SIZE) return true;
      }
      return false;
    };
    const std::string stored = account->data_folder() + BIG_FILE;
    for (bool hit = false; !hit;) {
      const Operation write{"write", BIG_FILE, random_bytes(BIG_FILE_SIZE, random_())};
      must_carry_out(daemon.mount_point, write);
      must_carry_out(expected.path(), write);
      const auto has_arrived = [&] {
        std::string bytes;
        return read_bytes(stored, bytes) == 0 && bytes == write.text;
      };
      const auto deadline = steady_now() + DRAIN_LIMIT;
      for (int round = 1; !has_fragment() && (round % 2000 != 0 || !has_arrived()); ++round) {
        if (steady_now() > deadline) throw std::runtime_error("The big file was not sent");
        std::this_thread::sleep_for(500us);
      }
      kill();
      hit = !has_arrived();
      restart();
    }
  }

  std::mt19937 random_;
};

class History {
 public:
  History(Mount& mount, unsigned seed)
      : mount_(mount),
        seed_(seed),
        random_(seed),
        folder_(concat("/", seed)),
        local_(mount.expected.path() + folder_),
        mounted_(mount.daemon / folder_) {
    const std::string served = mount.account->data_folder() + folder_;
    for (const std::string& folder : {local_, served}) fs::create_directory(folder);
    fs::permissions(served, fs::perms::all);
    for (const Operation& step : parse_operations(START)) {
      const Operation operation = enlarged(step);
      must_carry_out(served, operation);
      fs::permissions(served + operation.path, fs::perms::all);
      record(operation);
    }
  }

  void play() {
    for (int step = 0; step < STEPS; ++step) {
      const int pause = random_() % (random_() % 6 == 0 ? LONGEST_PAUSE_MS : 20);
      std::this_thread::sleep_for(Milliseconds(pause));
      if (pause > 20) log_ += concat("(", pause, " ms); ");
      const Operation operation = enlarged(model_.random_operation(random_, 12));
      // During an outage, a folder that was never listed shows as empty.
      if (random_() % 4 == 0 && !(mount_.faults & OUTAGES)) {
        operate({"list", std::string(parent_key(operation.path)), ""});
      }
      operate(operation);
    }
  }

  void expect_in(const std::string& root, const char* what) const {
    EXPECT_EQ(differences(read_tree(local_), read_tree(root + folder_)), "")
        << "On the " << what << " after " << story();
  }

  std::string story() const { return concat("seed ", seed_, " on ", mount_.name, ": ", log_); }

 private:
  // Some histories have files that take many requests to write, and more than one piece to read.
  Operation enlarged(Operation operation) {
    const size_t scale = seed_ % 6 == 0 ? 200'001 : seed_ % 2 == 0 ? 3001 : 1;
    if (has_content(operation) && scale > 1) {
      operation.text = random_bytes(operation.text.size() * scale, random_());
    }
    operation.number *= scale;
    return operation;
  }

  // The model only has to know which operations are possible.
  std::string record(const Operation& operation) {
    model_.apply(has_content(operation) ? Operation{"write", operation.path, ""} : operation);
    return must_carry_out(local_, operation);
  }

  void operate(const Operation& operation) {
    Operation shown = operation;
    if (has_content(operation)) shown.text = concat(operation.text.size(), " bytes");
    log_ += concat(shown, "; ");

    std::string read;
    const auto [error, killed] = on_mount([&] { return carry_out(mounted_, operation, read); });
    if (error == 0) {
      const std::string due = record(operation);
      EXPECT_TRUE(read == due) << "Read " << read.size() << " bytes that are not the " << due.size()
                               << " after " << story();
      return;
    }
    ++mount_.failed_operations;
    log_ += concat("(", killed ? "killed: " : "", std::strerror(error), "); ");
    if (killed) return adopt_outcome(operation);
    // Without the server there is no content but the cached, and no entry in an unlisted folder.
    // Such a failure must have changed nothing.
    if (mount_.outages == 0 || (error != EIO && error != ENOENT)) {
      throw std::runtime_error("An operation failed after " + story());
    }
    // Or the history would use up its steps in one outage.
    std::this_thread::sleep_for(700ms);
  }

  // The call's error, and whether the daemon's death may be its reason.
  std::pair<int, bool> on_mount(const std::function<int()>& call) {
    std::shared_lock lock(mount_.in_use);
    const int error = call();
    const bool killed = error != 0 && mount_.is_dead;
    return {error, killed};
  }

  // An operation that a kill cut short was made or not; a write may have got part of the way.
  void adopt_outcome(const Operation& operation) {
    if (operation.verb == "read" || operation.verb == "list") return;
    const std::string path = mounted_ + operation.path;
    const bool has_bytes = has_content(operation) || operation.verb == "truncate";
    std::string found;
    int error = 0;
    const auto look = [&] {
      error = has_bytes ? read_bytes(path, found) : error_of(::access(path.c_str(), F_OK));
      // For a while the kernel answers in the dead daemon's place, with what it remembers.
      if (mount_.is_dead) return ENOTCONN;
      return error != ENOENT ? error : confirm_missing(path);
    };
    if (!eventually([&] { return on_mount(look).first == 0; }, DRAIN_LIMIT)) {
      throw std::runtime_error(concat(std::strerror(error), " after ", story()));
    }

    const bool exists = error == 0;
    const bool existed = fs::exists(local_ + operation.path);
    if (!has_bytes) {
      if (exists != existed) record(operation);
    } else if (exists) {
      adopt_content(operation, found);
    }
  }

  // Only a folder that is listed takes a new entry, and only there does ENOENT prove anything.
  static int confirm_missing(const std::string& path) {
    const std::string name = path + ".probe";
    if (::mkdir(name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    if (::rmdir(name.c_str()) != 0) return errno;
    return ::access(path.c_str(), F_OK) == 0 ? EAGAIN : error_of(errno != ENOENT);
  }

  void adopt_content(const Operation& operation, const std::string& found) {
    std::string before;
    if (read_bytes(local_ + operation.path, before) == 0 && found == before) return;
    const std::string after = (record(operation), read_file(local_ + operation.path));
    // What was done of it is the new content up to some point, and the old from there on.
    const size_t done = std::ranges::mismatch(found, after).in1 - found.begin();
    const bool is_part =
        operation.verb == "write"
            ? done == found.size()
            : has_content(operation) && found.size() >= before.size() &&
                  found.substr(done) == before.substr(std::min(done, before.size()));
    EXPECT_TRUE(found == after || is_part) << "Damaged content after " << story();
    write_file(local_ + operation.path, found);
  }

  Mount& mount_;
  const unsigned seed_;
  std::mt19937 random_;
  const std::string folder_;
  const std::string local_;
  const std::string mounted_;
  TreeModel model_;
  std::string log_;
};

void play(Mount& mount, unsigned first_seed, unsigned end_seed) {
  std::list<History> histories;
  for (unsigned seed = first_seed; seed < end_seed; ++seed) histories.emplace_back(mount, seed);
  mount.start();
  {
    std::vector<std::future<void>> players;
    for (History& history : histories) {
      players.push_back(std::async(std::launch::async, &History::play, &history));
    }
    mount.disturb_while([&] {
      return std::ranges::any_of(
          players, [](auto& player) { return player.wait_for(0s) == std::future_status::timeout; });
    });
    for (auto& player : players) player.get();
  }
  mount.drain();

  for (const History& history : histories) {
    history.expect_in(mount.account->data_folder(), "server");
    history.expect_in(mount.daemon.mount_point, "volume");
  }
  EXPECT_EQ(differences(read_tree(mount.expected.path()), mount.account->tree()), "") << mount.name;
  std::cout << concat(mount.name, ": seeds ", first_seed, " to ", end_seed - 1, ", ", mount.kills,
                      " kills, ", mount.outages, " outages, ", mount.failed_operations,
                      " operations cut short\n")
            << std::flush;
}

unsigned setting(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  return value ? std::stoul(value) : fallback;
}

}  // namespace

void play_mounted_histories(const std::function<std::unique_ptr<FolderAccount>()>& make_account,
                            const std::vector<Faults>& faults) {
  unsigned seed = setting("MOFS_FIRST_SEED", 1);
  const unsigned end = seed + setting("MOFS_SEEDS", DEFAULT_SEEDS);
  for (; seed < end && !testing::Test::HasFailure(); seed += SEEDS_PER_MOUNT) {
    std::list<Mount> mounts;
    for (const Faults kind : faults) {
      for (const int workers : {1, 4}) {
        mounts.emplace_front(make_account(), kind, workers, seed + mounts.size());
      }
    }
    std::vector<std::jthread> threads;
    for (Mount& mount : mounts) {
      threads.push_back(start_thread(
          mount.name, [&] { play(mount, seed, std::min(seed + SEEDS_PER_MOUNT, end)); }));
    }
  }
}
