#include "backends/servers/sftp_upload.h"

#include <algorithm>

#include "core/clock.h"
#include "core/log.h"
#include "store/cache_fd.h"

namespace {

constexpr unsigned long CREATE_NEW = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL;
constexpr long NEW_FILE_MODE = 0664;
constexpr long UNKNOWN_MODE = 0755;

// A block keeps every other operation waiting and ends with one idle round trip, so it is as large
// as the line can carry in about BLOCK_TIME.
constexpr size_t SMALLEST_BLOCK = 30'000;
constexpr size_t FIRST_BLOCK = 4 * SMALLEST_BLOCK;
constexpr size_t LARGEST_BLOCK = 64 * SMALLEST_BLOCK;
constexpr Milliseconds BLOCK_TIME = 1s;

SftpAttributes only(unsigned long flags, SftpAttributes attributes) {
  attributes.flags &= flags;
  return attributes;
}

SftpAttributes both_times(int64_t time) {
  SftpAttributes times{};
  times.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
  times.atime = times.mtime = time;
  return times;
}

long mode_of(const std::optional<SftpAttributes>& file) {
  return file && file->flags & LIBSSH2_SFTP_ATTR_PERMISSIONS ? file->permissions : UNKNOWN_MODE;
}

}  // namespace

SftpUpload::SftpUpload(SftpSession& session, std::unique_lock<std::mutex>& lock,
                       SftpJournal& journal, std::string target, const CancelFlag* cancel)
    : session_(session),
      lock_(lock),
      journal_(journal),
      target_(std::move(target)),
      cancel_(cancel) {}

ConnectionResult SftpUpload::run(CacheFD& file) {
  if (is_cancelled()) return CANCELLED;
  file.set_upload_position(0);
  // A new file takes its name only now: most servers refuse to rename it over another that came
  // meanwhile, which the next attempt then replaces.
  const bool stored =
      store(file) && (entry_->replaces || session_.rename(entry_->unfinished(), target_));
  file.set_uploading(false);

  if (stored && entry_->replaces) session_.unlink(entry_->backup());
  // A backup that a lost session left will be put back, so the upload does not count.
  if (stored && !session_.is_lost()) {
    journal_.end(*entry_);
    return SUCCESS;
  }
  if (entry_) journal_.undo(session_, *entry_);
  return is_cancelled() ? CANCELLED : GENERIC_ERROR;
}

bool SftpUpload::store(CacheFD& file) {
  const std::unique_ptr<SftpFile> remote = open_target();
  const Source source = [&](std::span<char> block) {
    return file.read_upload(block.data(), block.size(), cancel_);
  };
  if (!remote || !send(source, *remote)) return false;
  remote->set_attributes(both_times(file.mtime()));
  return remote->close();
}

bool SftpUpload::send(const Source& source, SftpFile& destination) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(LARGEST_BLOCK);
  for (size_t block_size = FIRST_BLOCK; !is_cancelled();) {
    lock_.unlock();
    const ssize_t count = source({buffer.get(), block_size});
    lock_.lock();
    if (count <= 0) return count == 0;

    const Milliseconds start = steady_now();
    if (!destination.write({buffer.get(), static_cast<size_t>(count)})) {
      log_http("break");
      return false;
    }
    block_size = steady_now() - start < BLOCK_TIME ? block_size * 2 : block_size / 2;
    block_size = std::clamp(block_size, SMALLEST_BLOCK, LARGEST_BLOCK);
  }
  return false;
}

std::unique_ptr<SftpFile> SftpUpload::open_target() {
  if (const std::optional<SftpAttributes> existing = session_.lstat(target_)) {
    return open_replacement(*existing);
  }
  if (session_.is_lost()) return nullptr;
  entry_ = journal_.begin(target_, false);
  return entry_ ? session_.open(entry_->unfinished(), CREATE_NEW, NEW_FILE_MODE) : nullptr;
}

std::unique_ptr<SftpFile> SftpUpload::open_replacement(const SftpAttributes& existing) {
  const std::optional<SftpAttributes> previous =
      is_link(existing) ? session_.stat(target_) : existing;
  // A link that leads nowhere can still be replaced.
  if (is_folder(previous)) return nullptr;

  entry_ = journal_.begin(target_, true);
  if (!entry_) return nullptr;
  // Through a link, the file that it leads to is written over, so that the link stays.
  if (is_link(existing) && previous) return open_in_place(*previous);
  if (!session_.rename(target_, entry_->backup())) return nullptr;
  std::unique_ptr<SftpFile> file = session_.open(target_, CREATE_NEW, mode_of(previous));
  const auto created = file && previous ? session_.stat(target_) : std::nullopt;
  if (!created) return file;

  if (created->uid != previous->uid &&
      !file->set_attributes(only(LIBSSH2_SFTP_ATTR_UIDGID, *previous))) {
    file.reset();
    // Somebody else's file keeps its owner only if it is written over.
    session_.unlink(target_);
    return session_.rename(entry_->backup(), target_) ? open_in_place(*previous) : nullptr;
  }
  // The server's umask may have taken bits away.
  if (created->permissions != previous->permissions) {
    file->set_attributes(only(LIBSSH2_SFTP_ATTR_PERMISSIONS, *previous));
  }
  return file;
}

// The file is written over where it is, so its backup has to be a copy.
std::unique_ptr<SftpFile> SftpUpload::open_in_place(const SftpAttributes& previous) {
  if (!journal_.write_in_place(*entry_)) return nullptr;
  const bool may_write = session_.open(target_, LIBSSH2_FXF_WRITE) != nullptr;
  return may_write && copy_to_backup(previous) ? session_.open(target_, SFTP_OVERWRITE) : nullptr;
}

bool SftpUpload::copy_to_backup(const SftpAttributes& previous) {
  const auto original = session_.open(target_, LIBSSH2_FXF_READ);
  const auto copy = session_.open(entry_->unfinished_backup(), CREATE_NEW, mode_of(previous));
  const Source source = [&](std::span<char> block) {
    const std::lock_guard relock(lock_);
    return original->read(block);
  };
  if (!original || !copy || !send(source, *copy)) return false;
  copy->set_attributes(only(LIBSSH2_SFTP_ATTR_PERMISSIONS | LIBSSH2_SFTP_ATTR_ACMODTIME, previous));
  return copy->close() && session_.rename(entry_->unfinished_backup(), entry_->backup());
}
