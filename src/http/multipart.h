// Request bodies that carry a file together with its metadata, their lines ended by CRLF. Both set
// the request's content type and give the file part the media type of its name. Each body has a
// boundary of its own, the shared one with a random part, so that it stays well formed whatever
// the file is called and holds; metadata that is not UTF-8 makes the request unsendable.
#pragma once

#include <string>

#include "http/http_request.h"

// multipart/related, as Google's services take it: the metadata, then the file, with the length
// of the whole, for which it waits for the writer of a growing file.
void attach_related(HTTPConnectionRequest& request, const UploadSource& source,
                    const Json& metadata);

struct FormUpload {
  std::string file_field = "file";
  std::string file_name{};  // gives the media type too, else "application/octet-stream"
  std::string metadata_field = "attributes";
  Json metadata{};
  bool metadata_first = false;
};

// multipart/form-data with one field for the file and one for the metadata, without a length.
void attach_form(HTTPConnectionRequest& request, const UploadSource& source,
                 const FormUpload& form);

// The type of a multipart/related body.
std::string related_content_type(const std::string& boundary);
