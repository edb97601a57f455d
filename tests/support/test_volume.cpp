#include "support/test_volume.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "support/eventually.h"

namespace fs = std::filesystem;

TestVolume::TestVolume(Habits habits, const Tree& entries) : server(habits) {
  server.add(entries);
  open();
}

TestVolume::~TestVolume() { close(); }

void TestVolume::open() {
  files_ = std::make_unique<FilesDB>(account_folder(), account_folder() + "/", "", &server);
  files_db = files_.get();
  copy_ = std::make_unique<WorkingCopy>(account_folder());
  copy_->set_connection(&server);
  repo_ = std::make_unique<Repo>(account_folder(), folder_ / "mount");
  repo_->set_connection(&server);
  if (workers_ > 0) files_->start();
}

void TestVolume::close() {
  repo_.reset();
  copy_.reset();
  files_.reset();
  files_db = nullptr;
}

void TestVolume::start_workers(int count) {
  workers_ = count;
  mofs_v5 = count == 1;
  files_->start();
}

void TestVolume::drain() {
  const bool drained = eventually([this] {
    for (int round = 0; round < (workers_ == 0 ? 100 : 1); ++round) {
      if (files_->is_up_to_date() && (mofs_online || server.down)) return true;
      clock.advance(1s);
      while (workers_ == 0 && files_->work()) continue;
    }
    return false;
  });
  if (!drained) throw std::runtime_error("The queue does not drain");
}

void TestVolume::freeze() {
  if (frozen_.exchange(true)) return;
  server.set_down(true);
  FilesDB::Lock lock(files_->db_mutex);
  fs::copy(account_folder(), folder_ / "frozen", fs::copy_options::recursive);
}

void TestVolume::restart() {
  freeze();
  close();
  fs::remove_all(account_folder());
  fs::rename(folder_ / "frozen", account_folder());
  frozen_ = false;
  server.down = false;
  mofs_online.set_reachable(true);
  open();
}

int TestVolume::look_up(const std::string& path, struct stat* st) {
  struct stat ignored;
  if (!st) st = &ignored;
  if (path.empty()) return copy_->getattr_("/", st);
  const std::string folder(parent_key(path));
  if (const int error = look_up(folder)) return error;
  if (copy_->getattr_(path.c_str(), st) == 0) return 0;
  repo_->pull(folder.c_str());
  return copy_->getattr_(path.c_str(), st);
}

std::vector<std::string> TestVolume::names(const std::string& folder) {
  const std::string path = folder.empty() ? "/" : folder;
  const auto add = [](void* names, const char* name, const struct stat*, off_t) {
    if (name != std::string(".") && name != std::string("..")) {
      static_cast<std::vector<std::string>*>(names)->push_back(name);
    }
    return 0;
  };
  std::vector<std::string> names;
  fuse_file_info info{};
  look_up(folder);
  repo_->pull(path.c_str());
  copy_->opendir_(path.c_str(), &info);
  copy_->readdir_(path.c_str(), &names, add, 0, &info);
  copy_->releasedir_(path.c_str(), &info);
  return names;
}

Tree TestVolume::tree(const std::string& folder) {
  Tree entries;
  for (const std::string& name : names(folder)) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    look_up(path, &st);
    if (S_ISDIR(st.st_mode)) {
      entries[path + "/"] = "";
      entries.merge(tree(path));
    } else {
      entries[path] = read(path);
    }
  }
  return entries;
}

size_t TestVolume::cache_files() const {
  return std::ranges::count_if(fs::directory_iterator(account_folder()), [](const auto& entry) {
    return entry.path().filename().string().size() == 10;
  });
}

int TestVolume::apply(const Operation& operation) {
  const auto& [verb, path, text, number] = operation;
  if (verb == "step") {
    clock.advance(2s);
    if (workers_ == 0) files_->work();
    if (workers_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  if (verb == "drain") drain();
  if (verb == "crash") restart();
  if (verb == "down" || verb == "up") server.set_down(verb == "down");
  if (path.empty()) return 0;

  struct stat st {};
  look_up(path, &st);
  if (verb == "list") return files_->refresh(path == "/" ? "" : path).success() ? 0 : -EIO;
  if (verb == "truncate") return copy_->truncate_(path.c_str(), number);
  if (verb == "rm") return copy_->unlink_(path.c_str());
  if (verb == "mkdir") return copy_->mkdir_(path.c_str(), 0755);
  if (verb == "rmdir") return copy_->rmdir_(path.c_str());
  if (verb == "read") return read(path).starts_with("error ") ? -EIO : 0;
  if (verb == "mv") {
    look_up(text);
    return copy_->rename_(path.c_str(), text.c_str());
  }

  File file(*this, path, O_WRONLY | (verb == "write" ? O_CREAT : 0));
  if (file.error()) return file.error();
  if (verb == "write") {
    if (const int error = copy_->ftruncate_(path.c_str(), 0, &file.info)) return error;
  }
  const int written = file.write(text, verb == "append"  ? st.st_size
                                       : verb == "patch" ? number
                                                         : 0);
  return written < 0 ? written : file.close();
}

void TestVolume::run(const std::string& script) {
  for (const Operation& operation : parse_operations(script)) {
    if (const int error = apply(operation))
      throw std::runtime_error(concat(operation, ": ", error));
  }
}

TestVolume::File::File(TestVolume& volume, const std::string& path, int flags) : volume_(volume) {
  info.flags = flags;
  error_ = volume.look_up(path);
  if (error_ == 0) {
    error_ = volume->open_(path.c_str(), &info);
  } else if (flags & O_CREAT) {
    error_ = volume->create_(path.c_str(), 0644, &info);
  }
  open_ = error_ == 0;
  if (info.fh == VIRTUAL_FILE_HANDLE) virtual_path_ = path;
}

int TestVolume::File::write(const std::string& bytes, int64_t offset) {
  return volume_->write_(nullptr, bytes.data(), bytes.size(), offset, &info);
}

std::string TestVolume::File::read(int64_t offset, size_t size) {
  std::string bytes(size, '\0');
  const char* path = virtual_path_.empty() ? nullptr : virtual_path_.c_str();
  const int count = error_ ? error_ : volume_->read_(path, bytes.data(), size, offset, &info);
  return count < 0 ? concat("error ", count) : bytes.substr(0, count);
}

int TestVolume::File::close() {
  if (!std::exchange(open_, false)) return 0;
  const int result = volume_->flush_(nullptr, &info);
  volume_->release_(nullptr, &info);
  return result;
}
