#include "backends/revisions_view.h"

#include <algorithm>

#include "backends/entries.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time_format.h"

namespace {

constexpr std::string_view REVISION_FOLDER_MARK = "!!!";
constexpr char REVISION_SEPARATOR = '|';

}  // namespace

bool is_revisions_path(std::string_view path, std::string_view top) {
  return !mofs_v5 && is_within(path, top);
}

RevisionsListing::RevisionsListing(const std::string& path, const std::string& id,
                                   const std::string& top)
    : top_(top),
      inside_(is_revisions_path(path, top)),
      path_(inside_ ? moved_path(path, top, parent_key(top)) : path) {
  if (!mofs_v5 && id.starts_with(REVISION_FOLDER_MARK)) {
    file_id_ = id.substr(REVISION_FOLDER_MARK.size());
  }
}

RepoObject RevisionsListing::shown(RepoObject entry) const {
  if (inside_ && entry.isdir == KIND_FILE) {
    entry.id.insert(0, REVISION_FOLDER_MARK);
    entry.isdir = KIND_FOLDER;
    entry.cache_file.clear();
  }
  return entry;
}

bool RevisionsListing::shows_top_folder() const { return !mofs_v5 && !inside_; }

RepoObject RevisionsListing::top_folder(const std::string& id) const {
  return virtual_folder(basename_from_path(top_), id);
}

std::string revision_name(const std::string& name) { return ReplaceString(name, ":", "-"); }

std::string dated_before_extension(const std::string& name, const std::string& time) {
  const size_t dot = std::min(name.rfind('.'), name.size());
  return revision_name(name.substr(0, dot) + " - " + time + name.substr(dot));
}

RepoObject dated_version(const std::string& path, const std::string& time, const std::string& id,
                         int64_t size) {
  RepoObject version;
  version.name = revision_name(basename_from_path(path) + time);
  version.id = id;
  version.size = size;
  version.mtime = parseIso8601Time(time);
  version.permissions = 0555;
  return version;
}

std::string RevisionId::text() const { return file + REVISION_SEPARATOR + revision; }

std::optional<RevisionId> RevisionId::parse(const std::string& id) {
  const size_t separator = id.find(REVISION_SEPARATOR);
  if (separator == std::string::npos) return std::nullopt;
  return RevisionId{id.substr(0, separator), id.substr(separator + 1)};
}
