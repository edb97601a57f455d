// Times everyday work through the mounted daemon on loopback, beside curl doing the same in the
// same run. The figures are medians. They judge nothing: a busy machine moves them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

void note_peak_memory(Daemon& daemon) {
  const std::string status = read_file(concat("/proc/", daemon.process().pid(), "/status"));
  samples["memory"].push_back(std::stod(status.substr(status.find("VmHWM:") + 6)) / 1024);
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

void run_sftp_read(const std::string& big) {
  const TempFolder local;
  SftpAccount server;
  fs::copy_file(big, server.data_folder() + "/big");
  fs::copy_file(big, server.data_folder() + "/unread");
  Daemon daemon(server);
  daemon.start();
  const std::string curl_sftp =
      concat("curl -sSfk -u ", server.options().at("username"), ": --key ", server.key_file(),
             " sftp://127.0.0.1:", server.port(), server.data_folder());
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

void print_figures() {
  std::printf("%-38s %8s %8s\n", "work through the mount", "measured", "at most");
  print_time("first read of 256 MiB, WebDAV", "first read", 0, 2.5, "curl get");
  print_time("first read of 256 MiB, SFTP", "sftp read", 0, 0.7, "curl sftp");
  print_time("first read of 1 MiB at 200 MiB, SFTP", "sftp range", 0, 1.2, "curl sftp range");
  print_time("second read", "second read", 0, 1.2, "curl get");
  print_row("its requests", std::ranges::max(samples["requests"]), 0, "", "in any run");
  print_time("writing 256 MiB, until close", "write", 0, 2.5, "curl get");
  print_time("first ls -l of 10,000 entries", "list", 1, 1, "curl list");
  print_time("1,000 files of 4 KiB to the server", "put 1000", 3, 3, "curl put 1000");
  print_time("10,000 files", "put 10000", 0, 12, "put 1000");
  print_time("20,000 stats among 100,000 rows", "stat many", 0, 1.5, "stat few");
  print_row("peak memory", std::ranges::max(samples["memory"]), 80, "MiB", "in any run");
  print_row("an idle mount", median("idle"), 1, "%", "of a core");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 5;
  const bool finished = run_guarded("bench", [&] {
    const TempFolder folder;
    write_file(folder / "big", random_bytes(BIG_FILE));
    for (int run = 1; run <= runs; ++run) {
      print_error("Run ", run, " of ", runs);
      run_webdav_transfers(folder / "big");
      run_sftp_read(folder / "big");
      for (const int count : {1000, 10'000}) run_small_files(count);
    }
    run_stats(runs);
    print_figures();
  });
  return finished ? 0 : 1;
}
