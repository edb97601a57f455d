#include "store/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "core/paths.h"
#include "platform/descriptor.h"
#include "platform/private_files.h"

namespace {

// The file grows in steps, so that it still has room when the cache has filled the disk.
constexpr int GROWTH_STEP = 256 << 10;
// A daemon that was just stopped may still be letting go of the file.
constexpr int LOCK_WAIT_MS = 2000;
// The log is copied into the file once it has this many pages, as SQLite would by itself. Should
// the copying thread fall this far behind, the commit makes the copy, so that the log stays small.
constexpr int LOG_PAGES_TO_COPY = 1000;
constexpr int MOST_LOG_PAGES = 16 * LOG_PAGES_TO_COPY;

bool sync_file(const std::string& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return file && ::fsync(file.get()) == 0;
}

}  // namespace

void Database::Record::read(int column, std::string& text) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  text.assign(bytes ? bytes : "", sqlite3_column_bytes(statement_, column));
}

int64_t Database::Record::number(int column) const {
  return sqlite3_column_int64(statement_, column);
}

Database::Database(const std::string& path)
    : path_(path),
      handle_(nullptr, sqlite3_close),
      checkpointer_("Copying the database log", BackgroundThread::UNTIL_WOKEN, [this] {
        // Refused while a transaction is open; the next commit asks again.
        sqlite3_wal_checkpoint_v2(handle_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
        return BackgroundThread::UNTIL_WOKEN;
      }) {
  // SQLite gives its log the mode of the database.
  platform::make_private_file(path, true);
  for (const char* log : {"-wal", "-shm", "-journal"})
    platform::make_private_file(path + log, false);
  sqlite3* handle = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  const int status = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  handle_.reset(handle);
  if (status != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(handle));

  int step = GROWTH_STEP;
  sqlite3_file_control(handle, "main", SQLITE_FCNTL_CHUNK_SIZE, &step);
  sqlite3_busy_timeout(handle, LOCK_WAIT_MS);
  run("PRAGMA locking_mode = EXCLUSIVE");
  run("PRAGMA journal_mode = WAL");
  run("PRAGMA synchronous = NORMAL");
  run("PRAGMA temp_store = MEMORY");
  sqlite3_wal_hook(handle, on_commit, this);
  // The file exists by now, and no other process may have it while it is locked.
  struct stat file;
  if (::stat(path_.c_str(), &file) != 0) throw std::runtime_error("the file has gone");
  identity_ = {file.st_dev, file.st_ino};
}

int Database::on_commit(void* self, sqlite3* handle, const char*, int log_pages) {
  if (log_pages >= MOST_LOG_PAGES) {
    sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (log_pages >= LOG_PAGES_TO_COPY) {
    static_cast<Database*>(self)->checkpointer_.wake();
  }
  return SQLITE_OK;
}

bool Database::is_at_its_path() const {
  struct stat file;
  return ::stat(path_.c_str(), &file) == 0 && std::pair(file.st_dev, file.st_ino) == identity_;
}

void Database::transaction(const std::function<void()>& work) {
  try {
    run("BEGIN IMMEDIATE");
    work();
    run("COMMIT");
  } catch (...) {
    sqlite3_exec(handle_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    // On a full disk, this lets the next attempt reuse the log from its start.
    sqlite3_wal_checkpoint_v2(handle_.get(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    throw;
  }
}

bool Database::sync() const {
  // The folder holds the names of the log and of the cache files.
  return sync_file(path_ + "-wal") && sync_file(dirname_from_path(path_));
}

sqlite3_stmt* Database::prepare(const char* sql) {
  if (const auto found = prepared_.find(sql); found != prepared_.end()) return found->second.get();
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle_.get(), sql, -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(handle_.get()));
  }
  prepared_.try_emplace(sql, statement, sqlite3_finalize);
  return statement;
}

void Database::bind(sqlite3_stmt* statement, int parameter, const std::string& text) {
  sqlite3_bind_text64(statement, parameter, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void Database::bind(sqlite3_stmt* statement, int parameter, int64_t number) {
  sqlite3_bind_int64(statement, parameter, number);
}

void Database::step(sqlite3_stmt* statement, const Reader& reader) {
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> reset(statement, sqlite3_reset);
  int status;
  while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
    if (reader) reader(Record(statement));
  }
  if (status != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle_.get()));
}
