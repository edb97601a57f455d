// The media types that uploads declare.
#pragma once

#include <map>
#include <string>
#include <string_view>

// From a lower-case extension with its dot (".jpg") to a media type.
extern const std::map<std::string_view, std::string_view> mime_types_by_extension;

// The type for the text from the last "." of `path` on, letter case included; empty for none.
std::string media_type_of(std::string_view path);
