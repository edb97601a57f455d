// Times everyday work through the mounted daemon on loopback, beside curl doing the same in the
// same run. The figures are medians. They judge nothing: a busy machine moves them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "core/background_thread.h"
#include "core/log.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/servers/sftp_account.h"
#include "support/servers/webdav_account.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t BIG_FILE = 256 << 20;
constexpr size_t SMALL_FILE = 4096;
// A read far into a file that was never read, which goes past the cache.
constexpr int64_t RANGE = 1 << 20;
constexpr int64_t RANGE_OFFSET = 200 << 20;
constexpr int STATS = 20'000;
constexpr std::chrono::seconds IDLE_TIME(21);
// Reads of a page each at places that a reader of a database or a disk image jumps to.
constexpr int64_t HUGE_FILE = int64_t{1} << 30;
constexpr int64_t PAGE = 4096;
constexpr int RANDOM_READS = 300;
constexpr int PARALLEL_FILES = 16;
constexpr std::chrono::seconds SETTLING_TIME(10);
constexpr int LISTED_ENTRIES = 100'000;
constexpr int TINY_WRITES = 20'000;

// What each group of rows needs is set up afresh in each run.
std::set<std::string> groups;
bool runs_group(const std::string& group) { return groups.empty() || groups.contains(group); }

std::map<std::string, std::vector<double>> samples;

double median(const std::string& name) {
  std::vector<double> values = samples.at(name);
  std::ranges::sort(values);
  return values[values.size() / 2];
}

void measure(const std::string& name, const std::function<void()>& work) {
  ::sync();  // so that no figure pays for the writes before it
  const auto start = std::chrono::steady_clock::now();
  work();
  samples[name].push_back(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("Failed: " + command);
}

void measure(const std::string& name, const std::string& command) {
  measure(name, [&] { shell(command); });
}

std::string curl(const WebDAVAccount& server, const std::string& path) {
  return concat("curl -sSf -u '", server.USER, ":", server.PASSWORD, "' ",
                server.options().at("host"), path);
}

std::string numbered(int number) { return concat("/f", 100'000 + number); }

void make_files(const std::string& folder, int count, size_t size) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  const std::string content = random_bytes(size);
  for (int number = 0; number < count; ++number) write_file(folder + numbered(number), content);
}

void await_file(const std::string& path, size_t size) {
  std::error_code missing;
  if (!eventually([&] { return fs::file_size(path, missing) == size; })) {
    throw std::runtime_error(path + " did not arrive");
  }
}

// In MiB.
double memory_figure(Daemon& daemon, const std::string& field) {
  const std::string status = read_file(concat("/proc/", daemon.process().pid(), "/status"));
  return std::stod(status.substr(status.find(field + ":") + field.size() + 1)) / 1024;
}

void note_peak_memory(Daemon& daemon) {
  samples["memory"].push_back(memory_figure(daemon, "VmHWM"));
}

// A hard link where the file system allows it: these files are large.
void place_copy(const std::string& from, const std::string& to) {
  std::error_code error;
  fs::create_hard_link(from, to, error);
  if (error) fs::copy_file(from, to);
}

const std::vector<int64_t>& random_offsets() {
  static const std::vector<int64_t> offsets = [] {
    std::mt19937_64 random(24);
    std::uniform_int_distribution<int64_t> page(0, HUGE_FILE / PAGE - 1);
    std::vector<int64_t> chosen(RANDOM_READS);
    for (int64_t& offset : chosen) offset = page(random) * PAGE;
    return chosen;
  }();
  return offsets;
}

// Opens the file afresh, as a new reader does.
void read_pages(const std::string& path) {
  const int file = ::open(path.c_str(), O_RDONLY);
  if (file < 0) throw std::runtime_error("No " + path);
  char page[PAGE];
  for (const int64_t offset : random_offsets()) {
    if (::pread(file, page, PAGE, offset) != PAGE) throw std::runtime_error("Short read " + path);
  }
  ::close(file);
}

// The first and the second pass over the same pages of a file that was never read, beside the same
// pages read from the server's own folder.
void measure_random_reads(const std::string& prefix, const std::string& served,
                          const std::string& mounted) {
  measure(prefix + " pages served", [&] { read_pages(served); });
  measure(prefix + " pages", [&] { read_pages(mounted); });
  measure(prefix + " pages again", [&] { read_pages(mounted); });
}

// The files are read at once, each by a reader of its own; then the memory that stays is noted.
void measure_parallel_reads(const std::string& prefix, Daemon& daemon) {
  std::string command = "for n in";
  for (int number = 0; number < PARALLEL_FILES; ++number) command += concat(" ", number);
  measure(prefix + " parallel",
          command + "; do cat " + daemon / "/p" + "$n >/dev/null & done; wait");
  std::this_thread::sleep_for(SETTLING_TIME);
  samples["settled memory"].push_back(memory_figure(daemon, "VmRSS"));
  note_peak_memory(daemon);
}

double processor_seconds(Daemon& daemon) {
  const auto fields =
      Connection::split(read_file(concat("/proc/", daemon.process().pid(), "/stat")), ' ');
  return (std::stod(fields.at(13)) + std::stod(fields.at(14))) / ::sysconf(_SC_CLK_TCK);
}

void run_webdav_transfers(const std::string& big) {
  const TempFolder local;
  WebDAVAccount server;
  fs::copy_file(big, server.data_folder() + "/big");
  make_files(server.data_folder() + "/many", 10'000, 0);
  Daemon daemon(server);
  daemon.start();
  const auto downloads = [&] { return std::ranges::count(server.requests(), "GET /big 200"); };

  measure("curl get", curl(server, "/big") + " -o " + local / "big");
  measure("first read", "cat " + daemon / "/big" + " >/dev/null");
  if (!eventually([&] { return downloads() >= 2; })) throw std::runtime_error("No download");
  const auto before = downloads();
  measure("second read", "cat " + daemon / "/big" + " >/dev/null");
  samples["requests"].push_back(downloads() - before);

  measure("write", "cp " + big + " " + daemon / "/copy");
  await_file(server.data_folder() + "/copy", BIG_FILE);

  measure("curl list", curl(server, "/many/") + " -X PROPFIND -H 'Depth: 1' >/dev/null");
  measure("list", "test $(ls -l " + daemon / "/many" + " | wc -l) = 10001");
  note_peak_memory(daemon);
}

void run_random_reads(const std::string& huge) {
  {
    WebDAVAccount server;
    place_copy(huge, server.data_folder() + "/huge");
    Daemon daemon(server);
    daemon.start();
    measure_random_reads("webdav", server.data_folder() + "/huge", daemon / "/huge");
    samples["webdav pages requests"].push_back(std::ranges::count_if(
        server.requests(), [](const std::string& line) { return line.starts_with("GET /huge"); }));
  }
  SftpAccount server;
  place_copy(huge, server.data_folder() + "/huge");
  Daemon daemon(server);
  daemon.start();
  measure_random_reads("sftp", server.data_folder() + "/huge", daemon / "/huge");
}

template <typename Account>
void run_parallel_reads(const std::string& prefix, const std::string& big) {
  Account server;
  for (int number = 0; number < PARALLEL_FILES; ++number) {
    place_copy(big, concat(server.data_folder(), "/p", number));
  }
  Daemon daemon(server);
  daemon.start();
  measure_parallel_reads(prefix, daemon);
}

std::string curl_sftp(const SftpAccount& server) {
  return concat("curl -sSfk -u ", server.options().at("username"), ": --key ", server.key_file(),
                " sftp://127.0.0.1:", server.port(), server.data_folder());
}

void run_sftp_listing() {
  SftpAccount server;
  make_files(server.data_folder() + "/many", LISTED_ENTRIES, 0);
  Daemon daemon(server);
  daemon.start();
  measure("curl sftp list", curl_sftp(server) + "/many/ >/dev/null");
  measure("sftp list",
          concat("test $(ls -l ", daemon / "/many", " | wc -l) = ", LISTED_ENTRIES + 1));
}

// One byte a call, as a logger or a program that writes without a buffer does.
void run_tiny_writes() {
  SftpAccount server;
  Daemon daemon(server);
  daemon.start();
  const std::string path = daemon / "/tiny";
  measure("tiny writes", [&] {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0) throw std::runtime_error("No " + path);
    for (int count = 0; count < TINY_WRITES; ++count) {
      if (::write(file, "x", 1) != 1) throw std::runtime_error("Write failed " + path);
    }
    ::close(file);
  });
  await_file(server.data_folder() + "/tiny", TINY_WRITES);
}

void run_sftp_read(const std::string& big) {
  const TempFolder local;
  SftpAccount server;
  fs::copy_file(big, server.data_folder() + "/big");
  fs::copy_file(big, server.data_folder() + "/unread");
  Daemon daemon(server);
  daemon.start();
  const std::string curl_sftp = ::curl_sftp(server);
  measure("curl sftp", curl_sftp + "/big -o " + local / "big");
  measure("sftp read", "cat " + daemon / "/big" + " >/dev/null");
  measure("curl sftp range", concat(curl_sftp, "/unread -r ", RANGE_OFFSET, "-",
                                    RANGE_OFFSET + RANGE - 1, " -o ", local / "range"));
  measure("sftp range", concat("dd status=none bs=", RANGE, " count=1 iflag=skip_bytes skip=",
                               RANGE_OFFSET, " if=", daemon / "/unread", " of=/dev/null"));
  note_peak_memory(daemon);
}

void run_small_files(int count) {
  const TempFolder local;
  make_files(local / "files", count, SMALL_FILE);
  WebDAVAccount server;
  make_files(server.data_folder() + "/curl", 0, 0);
  Daemon daemon(server);
  daemon.start();
  measure(concat("curl put ", count), concat(curl(server, "/curl/"), " -T '", local / "files",
                                             "/f[100000-", 99'999 + count, "]' >/dev/null"));
  measure(concat("put ", count), [&] {
    shell("cp -r " + local / "files" + " " + daemon.mount_point);
    for (int number = 0; number < count; ++number) {
      await_file(server.data_folder() + "/files" + numbered(number), SMALL_FILE);
    }
  });
}

void run_stats(int runs) {
  WebDAVAccount server;
  for (int folder = 0; folder < 100; ++folder) {
    make_files(server.data_folder() + numbered(folder), 1000, 0);
  }
  Daemon daemon(server);
  // The kernel would answer by itself.
  daemon.more_arguments = {"-oattr_timeout=0,entry_timeout=0"};
  daemon.start();
  const std::string known = daemon / numbered(0) + numbered(500);
  const auto measure_stats = [&](const std::string& name) {
    for (int run = 0; run < runs; ++run) {
      measure(name, [&] {
        struct stat status;
        for (int count = 0; count < STATS; ++count) {
          if (::stat(known.c_str(), &status) != 0) throw std::runtime_error("No " + known);
        }
      });
    }
  };
  measure_stats("stat few");
  shell("test $(ls -U " + daemon / "/*" + " | grep -c ^f) = 100000");
  measure_stats("stat many");

  const double before = processor_seconds(daemon);
  std::this_thread::sleep_for(IDLE_TIME);
  samples["idle"].push_back(100 * (processor_seconds(daemon) - before) / IDLE_TIME.count());
}

void print_row(const char* work, double value, double limit, const char* unit,
               const std::string& rule) {
  std::printf("%-38s %8.2f %8.2f %-4s %-6s %s\n", work, value, limit, unit,
              value <= limit ? "holds" : "MISSED", rule.c_str());
}

// A time against `extra` plus `factor` times its yardstick.
void print_time(const char* work, const std::string& name, double extra, double factor,
                const std::string& yardstick) {
  char rule[100];
  std::snprintf(rule, sizeof rule, "%g s + %g x %.3f s (%s)", extra, factor, median(yardstick),
                yardstick.c_str());
  print_row(work, median(name), extra + factor * median(yardstick), "s", rule);
}

// Milliseconds a page, against `limit` plus the time of the same pages read from the server's own
// folder.
void print_pages(const char* work, const std::string& name, double limit,
                 const std::string& served) {
  const double per_read = 1000.0 / RANDOM_READS;
  char rule[100];
  std::snprintf(rule, sizeof rule, "%g ms + %.3f ms (from the server's folder)", limit,
                per_read * median(served));
  print_row(work, per_read * median(name), limit + per_read * median(served), "ms", rule);
}

void print_figures() {
  // Only the rows that were measured.
  const auto has = [](const std::string& name) { return samples.contains(name); };
  std::printf("%-38s %8s %8s\n", "work through the mount", "measured", "at most");
  if (has("first read")) {
    print_time("first read of 256 MiB, WebDAV", "first read", 0, 2.5, "curl get");
    print_time("second read", "second read", 0, 1.2, "curl get");
    print_row("its requests", std::ranges::max(samples["requests"]), 0, "", "in any run");
    print_time("writing 256 MiB, until close", "write", 0, 2.5, "curl get");
    print_time("first ls -l of 10,000 entries", "list", 1, 1, "curl list");
  }
  if (has("sftp read")) {
    print_time("first read of 256 MiB, SFTP", "sftp read", 0, 0.7, "curl sftp");
    print_time("first read of 1 MiB at 200 MiB, SFTP", "sftp range", 0, 1.2, "curl sftp range");
  }
  if (has("webdav pages")) {
    print_pages("300 pages of 4 KiB in 1 GiB, WebDAV", "webdav pages", 0.7, "webdav pages served");
    print_pages("the same pages again, WebDAV", "webdav pages again", 0.2, "webdav pages served");
    print_row("their GET requests, both passes", std::ranges::max(samples["webdav pages requests"]),
              RANDOM_READS, "", "in any run, at most one a page of the first");
  }
  if (has("sftp pages")) {
    print_pages("300 pages of 4 KiB in 1 GiB, SFTP", "sftp pages", 0.7, "sftp pages served");
    print_pages("the same pages again, SFTP", "sftp pages again", 0.2, "sftp pages served");
  }
  if (has("sftp parallel") && has("sftp read")) {
    print_time("16 files of 256 MiB at once, SFTP", "sftp parallel", 0, PARALLEL_FILES,
               "sftp read");
  }
  if (has("webdav parallel") && has("first read")) {
    print_time("16 files of 256 MiB at once, WebDAV", "webdav parallel", 0, PARALLEL_FILES,
               "first read");
  }
  if (has("settled memory")) {
    print_row("memory 10 s after 16 reads", std::ranges::max(samples["settled memory"]), 80, "MiB",
              "resident, in any run");
  }
  if (has("sftp list")) {
    print_time("first ls -l of 100,000 entries, SFTP", "sftp list", 0, 1.2, "curl sftp list");
  }
  if (has("tiny writes")) {
    print_row("20,000 writes of one byte, SFTP", 1e6 * median("tiny writes") / TINY_WRITES, 40,
              "us", "a call");
  }
  if (has("put 1000")) {
    print_time("1,000 files of 4 KiB to the server", "put 1000", 3, 3, "curl put 1000");
    print_time("10,000 files", "put 10000", 0, 12, "put 1000");
  }
  if (has("stat many")) {
    print_time("20,000 stats among 100,000 rows", "stat many", 0, 1.5, "stat few");
    print_row("an idle mount", median("idle"), 1, "%", "of a core");
  }
  if (has("memory")) {
    const bool parallel = has("settled memory");
    print_row("peak memory", std::ranges::max(samples["memory"]), parallel ? 400 : 80, "MiB",
              parallel ? "in any run, 16 files read at once among them" : "in any run");
  }
}

}  // namespace

// Takes the number of runs, and then the groups of rows to run, all when none is named:
// "transfers", "sftp", "pages", "parallel", "listing", "writes", "small", "stats". The rows of
// "parallel" stand beside those of "transfers" and "sftp".
int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 5;
  for (int named = 2; named < argc; ++named) groups.insert(argv[named]);
  const bool finished = run_guarded("bench", [&] {
    const TempFolder folder;
    write_file(folder / "big", random_bytes(BIG_FILE));
    if (runs_group("pages")) {
      std::ofstream huge(folder / "huge", std::ios::binary);
      for (int64_t written = 0; written < HUGE_FILE; written += BIG_FILE) {
        huge << random_bytes(BIG_FILE, 2 + written / BIG_FILE);
      }
    }
    for (int run = 1; run <= runs; ++run) {
      print_error("Run ", run, " of ", runs);
      if (runs_group("transfers")) run_webdav_transfers(folder / "big");
      if (runs_group("sftp")) run_sftp_read(folder / "big");
      if (runs_group("pages")) run_random_reads(folder / "huge");
      if (runs_group("parallel")) {
        run_parallel_reads<WebDAVAccount>("webdav", folder / "big");
        run_parallel_reads<SftpAccount>("sftp", folder / "big");
      }
      if (runs_group("listing")) run_sftp_listing();
      if (runs_group("writes")) run_tiny_writes();
      if (runs_group("small")) {
        for (const int count : {1000, 10'000}) run_small_files(count);
      }
    }
    if (runs_group("stats")) run_stats(runs);
    print_figures();
  });
  return finished ? 0 : 1;
}
