#include "backends/servers/sftp_journal.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/text.h"
#include "platform/durable_file.h"

namespace {

// A record is named after its tag, and holds the target, and then after a zero byte a mark: for the
// upload of a new file, or once the upload writes over the file itself.
constexpr char RECORD_EXTENSION[] = ".sftp-upload";
constexpr std::string_view NEW_MARK = "new";
constexpr std::string_view IN_PLACE_MARK = "in place";
constexpr size_t COPY_BLOCK = 120'000;
constexpr size_t TAG_LENGTH = 10;

// Writes the backup's content over the target, which keeps its owner and, through a link, the file
// that it leads to.
bool copy_back(SftpSession& session, const SftpJournal::Entry& entry) {
  const auto backup = session.open(entry.backup(), LIBSSH2_FXF_READ);
  const auto times = session.stat(entry.backup());
  const auto target = backup && times ? session.open(entry.target, SFTP_OVERWRITE) : nullptr;
  if (!target) return false;
  const auto block = std::make_unique_for_overwrite<char[]>(COPY_BLOCK);
  for (ssize_t count; (count = backup->read({block.get(), COPY_BLOCK})) != 0;) {
    if (count < 0 || !target->write({block.get(), static_cast<size_t>(count)})) return false;
  }
  SftpAttributes previous_times = *times;
  previous_times.flags &= LIBSSH2_SFTP_ATTR_ACMODTIME;
  target->set_attributes(previous_times);
  return target->close();
}

}  // namespace

std::string SftpJournal::Entry::backup() const {
  return path_beside(target, concat(".", tag, ".orig"), std::string_view(".part").size());
}

std::string SftpJournal::Entry::unfinished() const {
  return path_beside(target, concat(".", tag, ".part"));
}

std::string SftpJournal::record_of(const Entry& entry) const {
  return concat(folder_, "/", entry.tag, RECORD_EXTENSION);
}

void SftpJournal::load(const std::string& account_folder) {
  folder_ = account_folder;
  std::error_code ignored;
  for (const auto& file : std::filesystem::directory_iterator(folder_, ignored)) {
    if (file.path().extension() != RECORD_EXTENSION) continue;
    Entry entry{"", file.path().stem()};
    std::ifstream record(file.path());
    std::string mark;
    std::getline(record, entry.target, '\0');
    std::getline(record, mark, '\0');
    entry.replaces = mark != NEW_MARK;
    entry.in_place = mark == IN_PLACE_MARK;
    entries_.push_back(entry);
  }
}

std::optional<SftpJournal::Entry> SftpJournal::begin(const std::string& target, bool replaces) {
  const Entry entry{target, random_string(TAG_LENGTH), replaces};
  const std::string record = replaces ? target : concat(target, '\0', NEW_MARK);
  if (!platform::append_durably(record_of(entry), record)) {
    print_error("Can't write ", record_of(entry));
    end(entry);
    return std::nullopt;
  }
  return entries_.emplace_back(entry);
}

bool SftpJournal::write_in_place(Entry& entry) {
  entry.in_place = true;
  for (Entry& kept : entries_) kept.in_place |= kept.tag == entry.tag;
  return platform::append_durably(record_of(entry), concat('\0', IN_PLACE_MARK));
}

void SftpJournal::end(const Entry& entry) {
  std::error_code ignored;
  std::filesystem::remove(record_of(entry), ignored);
  std::erase_if(entries_, [&](const Entry& other) { return other.tag == entry.tag; });
}

void SftpJournal::undo(SftpSession& session, const Entry& entry) {
  if (!entry.replaces) {
    session.unlink(entry.unfinished());
  } else if (!session.lstat(entry.backup())) {
    session.unlink(entry.unfinished_backup());
  } else if (entry.in_place) {
    if (copy_back(session, entry)) {
      session.unlink(entry.backup());
    } else if (!session.is_lost()) {
      print_error("The previous content of ", entry.target, " stays in ", entry.backup());
    }
  } else {
    session.unlink(entry.target);
    if (!session.rename(entry.backup(), entry.target) && !session.is_lost()) {
      print_error("The previous content of ", entry.target, " stays in ", entry.backup());
    }
  }
  // What the server refused is not tried again: by then the target may hold a newer file.
  if (!session.is_lost()) end(entry);
}

void SftpJournal::undo_all(SftpSession& session) {
  for (const Entry& entry : std::vector(entries_)) undo(session, entry);
}

bool SftpJournal::is_upload_file(const std::string& path) const {
  return std::ranges::any_of(entries_, [&](const Entry& entry) {
    return contains(path, entry.tag) &&
           (path.starts_with(entry.backup()) || path == entry.unfinished());
  });
}

bool SftpJournal::has_upload_within(const std::string& path) const {
  return std::ranges::any_of(entries_,
                             [&](const Entry& entry) { return is_within(entry.target, path); });
}
