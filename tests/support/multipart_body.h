// What tests read of a multipart body, whose boundary differs from one body to the next.
#pragma once

#include <string>

namespace httplib {
struct Request;
}  // namespace httplib

// The boundary that the request's content type names. Throws when the body is not multipart.
std::string boundary_of(const httplib::Request& request);

// The body with its boundary written as `name`, so that a test can spell the body out.
std::string body_with_boundary(const httplib::Request& request, const std::string& name = "B");
