// One entry of the remote tree, as a back-end lists it and as the volume stores it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Values of RepoObject::isdir.
enum EntryKind : int32_t { KIND_FILE = 0, KIND_FOLDER = 1, KIND_LINK = 2 };

// Values of RepoObject::sync_state.
enum SyncState : int32_t { SYNC_NONE = 0, SYNC_REQUESTED = 1, SYNC_HELD = 2 };

// The time of an entry that its service lists without one. Entries are then told apart by size.
inline constexpr int64_t UNKNOWN_TIME = 0;

// The `last_poll` of a folder that was listed but is to be listed again before its next use, since
// the server may differ from its rows. Until then they answer, as those of a folder that was never
// listed do not.
inline constexpr int64_t LIST_AGAIN = 1;

// The mode of an entry whose service has none of its own, and of one that the service does not
// have yet.
inline constexpr int64_t LISTED_PERMISSIONS = 0755;

// Folders that a service shows but that are no objects of its own.
inline constexpr char TEAM_DRIVES_ID[] = "teamDrives";
inline constexpr char SHARED_WITH_ME_ID[] = "sharedWithMe";

struct RepoObject {
  std::string name;  // the last path component
  std::string id;    // the service's identifier; empty where the path is all it needs
  std::string parent_id;
  std::string download_url;  // may authorise whoever holds it, so it is neither stored nor logged
  int64_t mtime = 0;         // UNKNOWN_TIME where the service gives none
  int64_t atime = 0;         // 0: the same as mtime
  int64_t size = 0;          // -1: the entry is gone from the volume
  int32_t isdir = KIND_FILE;
  int32_t sync_state = SYNC_NONE;
  int64_t permissions = 0;
  std::string operation;    // what the server is owed, or empty
  int64_t dirty = 0;        // when the entry was last changed here; 0 when nothing is owed
  int64_t last_poll = 0;    // when the folder was last listed; 0 for never, or LIST_AGAIN
  std::string cache_file;   // the cache file's name, or the whole content of a shortcut file
  int64_t cached_size = 0;  // the leading bytes that the cache file holds
  std::string path;

  bool virtualDirectory() const { return id == TEAM_DRIVES_ID || id == SHARED_WITH_ME_ID; }

  void list_again() {
    if (last_poll != 0) last_poll = LIST_AGAIN;
  }

  bool is_shortcut() const { return cache_file.size() > LONGEST_CACHE_FILE_NAME; }

  static constexpr size_t LONGEST_CACHE_FILE_NAME = 20;
};

// A temporary identifier marks an entry that the server does not have yet.
bool isTempID(std::string_view id);
std::string make_temp_id();
