#include "http/media_types.h"

const std::map<std::string_view, std::string_view> mime_types_by_extension = {
    {".txt", "text/plain"},
};

std::string media_type_of(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  const auto found = mime_types_by_extension.find(path.substr(dot));
  return found == mime_types_by_extension.end() ? "" : std::string(found->second);
}
