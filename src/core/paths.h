// Operations on "/"-separated paths. In a key, the root is the empty text rather than "/".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The text after the last "/"; all of it when there is none.
std::string basename_from_path(std::string_view path);

// The text before the last "/"; "/" for an entry of the root; all of it when there is no "/".
std::string dirname_from_path(std::string_view path);

// The first component: the bucket or container of an object store.
std::string container_from_path(std::string_view path);
// What follows the container and its "/"; empty for the root and for a container itself.
std::string object_name_from_path(std::string_view path);
inline bool names_an_object(std::string_view path) { return !object_name_from_path(path).empty(); }

// The key of the folder that holds `key`; empty for an entry of the root.
std::string_view parent_key(std::string_view key);

// The path of an entry of `folder`; the root may be given as "/" or as the empty text.
std::string child_path(std::string_view folder, std::string_view name);

// In bytes, for one component. Servers and local disks allow no more, and statfs says so.
inline constexpr size_t LONGEST_NAME = 255;

// Whether a name from a listing can be one component of a path.
bool is_entry_name(std::string_view name);

// Whether `path` is `folder` or lies below it.
bool is_within(std::string_view path, std::string_view folder);

// A path in the folder of `path` for a file that stands beside it for a while: `path` followed by
// `suffix`, or the folder and `suffix` alone where a name that long, with `room` more, would pass
// what file systems allow.
std::string path_beside(std::string_view path, std::string_view suffix, size_t room = 0);

// Where `path` lies after `from` has become `to`.
std::string moved_path(const std::string& path, std::string_view from, std::string_view to);
