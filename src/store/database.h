// The SQLite file of an account. Values reach it only as bound parameters, and failures are thrown.
// It has no lock of its own: FilesDB::db_mutex guards it. Only the thread that copies the log into
// the file goes by SQLite's own lock of the connection, which the connection is opened with.
//
// That copy waits for the disk, so it is made on its own thread, after the commit that filled the
// log: the commit of a large folder's listing, which many look-ups follow, would wait for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/background_thread.h"

struct sqlite3;
struct sqlite3_stmt;

class Database {
 public:
  // One row of a result.
  class Record {
   public:
    explicit Record(sqlite3_stmt* statement) : statement_(statement) {}

    // Reads the columns into the fields, in order.
    template <typename... Fields>
    void into(Fields&... fields) const {
      int column = 0;
      (read(column++, fields), ...);
    }

   private:
    void read(int column, std::string& text) const;
    void read(int column, std::integral auto& field) const { field = number(column); }
    int64_t number(int column) const;

    sqlite3_stmt* statement_;
  };
  using Reader = std::function<void(const Record&)>;

  // Keeps the file locked, so that no second daemon can work on the same account.
  explicit Database(const std::string& path);

  template <typename... Values>
  void query(const char* sql, const Reader& reader, const Values&... values) {
    sqlite3_stmt* statement = prepare(sql);
    [[maybe_unused]] int parameter = 0;
    (bind(statement, ++parameter, values), ...);
    step(statement, reader);
  }

  template <typename... Values>
  void run(const char* sql, const Values&... values) {
    query(sql, nullptr, values...);
  }

  // What `work` writes is stored in full or not at all.
  void transaction(const std::function<void()>& work);

  // A commit outlives the process at once, and a power cut only after this. Needs no lock.
  bool sync() const;

  // False once the file at the path is not the one that was opened: it was deleted or replaced,
  // and what is written now would be lost with the process.
  bool is_at_its_path() const;
  const std::string& path() const { return path_; }

 private:
  sqlite3_stmt* prepare(const char* sql);
  static void bind(sqlite3_stmt* statement, int parameter, const std::string& text);
  static void bind(sqlite3_stmt* statement, int parameter, int64_t number);
  void step(sqlite3_stmt* statement, const Reader& reader);
  static int on_commit(void* self, sqlite3* handle, const char* name, int log_pages);

  const std::string path_;
  std::pair<dev_t, ino_t> identity_{};  // of the file that was opened
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> handle_;
  // By the address of their text, which is always a literal.
  std::unordered_map<const char*, std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>> prepared_;
  BackgroundThread checkpointer_;
};
