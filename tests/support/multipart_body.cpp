#include "support/multipart_body.h"

#include <httplib.h>

#include <stdexcept>

#include "core/text.h"

std::string boundary_of(const httplib::Request& request) {
  constexpr std::string_view KEY = "boundary=";
  const std::string type = request.get_header_value("Content-Type");
  if (!type.starts_with("multipart/") || !contains(type, KEY)) {
    throw std::invalid_argument("Not a multipart body");
  }
  return ReplaceString(type.substr(type.find(KEY) + KEY.size()), "\"", "");
}

std::string body_with_boundary(const httplib::Request& request, const std::string& name) {
  return ReplaceString(request.body, boundary_of(request), name);
}
