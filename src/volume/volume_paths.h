// How the paths that the kernel passes become keys of `files_db`.
#pragma once

#include <string>
#include <string_view>

#include "core/paths.h"

inline constexpr char OBJECT_ID_ATTRIBUTE[] = "com.morrowlane.objectID";
inline constexpr char FILE_ICON_ATTRIBUTE[] = "com.morrowlane.fileIconID";
inline constexpr char OWN_ATTRIBUTES[] = "com.morrowlane";

// The key of the entry at `path`, or the key that a new one would get. New names are in Unicode
// form C; one from the server keeps the form that it has there.
std::string key_for(std::string_view path);

// The same for a folder that is to be listed, which is also found in form D.
std::string folder_key_for(std::string_view path);

// Whether the last component of `key` is longer than a new entry's name may be. The key, not the
// path, is what the server is given, and its Unicode form C may be the longer.
bool is_name_too_long(std::string_view key);
// Whether any component of `path` is longer than a name may be.
bool has_name_too_long(std::string_view path);

// Whether this is what the FUSE library calls a file that was deleted while open.
bool is_hidden_name(std::string_view path);

// The ending of the files that stand for online documents.
bool is_shortcut_name(std::string_view path);
