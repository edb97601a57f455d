// The view of earlier versions, which only the legacy host mode offers.
//
// A hidden top folder mirrors the account's tree. Inside it every file is shown as a folder, a
// revision folder, that holds one file for each of its versions. The view keeps no state: a path
// tells whether it lies inside, and an id tells whether it is a revision folder's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/repo_object.h"

// The top folder on a cloud drive.
inline constexpr char REVISIONS_PATH[] = "/.morrowlane";

// Whether the view is on and `path` is its top folder or lies below it.
bool is_revisions_path(std::string_view path, std::string_view top = REVISIONS_PATH);

// What the view makes of one call of `listdir`.
class RevisionsListing {
 public:
  RevisionsListing(const std::string& path, const std::string& id,
                   const std::string& top = REVISIONS_PATH);

  // Set for a revision folder: the file whose versions are to be listed, and nothing else.
  const std::optional<std::string>& file_id() const { return file_id_; }
  bool inside() const { return inside_; }
  // The path as the account has it, without the top folder's component.
  const std::string& path() const { return path_; }

  // A listed entry as it is shown here: inside the view, a file becomes its revision folder.
  RepoObject shown(RepoObject entry) const;

  // Whether the top folder belongs among the entries, if this is the folder that holds it.
  bool shows_top_folder() const;
  RepoObject top_folder(const std::string& id = "") const;

 private:
  const std::string top_;
  const bool inside_;
  const std::string path_;
  std::optional<std::string> file_id_;
};

// A version's name, with "-" for every ":", which the Finder would show as "/".
std::string revision_name(const std::string& name);
// report - 2017-03-01T12-34-56Z.pdf
std::string dated_before_extension(const std::string& name, const std::string& time);
// A read-only version of the file at `path`, named as in report.pdf2017-03-01T12-34-56Z.
RepoObject dated_version(const std::string& path, const std::string& time, const std::string& id,
                         int64_t size);

// The id of a version, where the service addresses it by its file and its own id.
struct RevisionId {
  std::string file;
  std::string revision;

  std::string text() const;
  // Nothing for the id of an ordinary file.
  static std::optional<RevisionId> parse(const std::string& id);
};
