#include "http/multipart.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/text.h"
#include "http/media_types.h"

namespace {

constexpr std::string_view BOUNDARY = MULTIPART_BOUNDARY;
constexpr size_t BOUNDARY_SUFFIX_LENGTH = 24;

// The random part makes it as good as certain that neither the file nor its metadata holds the
// boundary, without reading the file to look.
std::string fresh_boundary() { return concat(BOUNDARY, random_string(BOUNDARY_SUFFIX_LENGTH)); }

std::string metadata_text(HTTPConnectionRequest& request, const Json& metadata) {
  const std::optional<std::string> text = dump_json(metadata);
  if (!text) request.unsendable = true;
  return text.value_or("");
}

// As browsers write it. A backslash is escaped too, since many readers take it to quote the next
// character, which may be the closing quote.
std::string escaped_file_name(std::string name) {
  for (const char* special : {"\"", "\\", "\r", "\n"}) {
    name = ReplaceString(std::move(name), special, percent_encode(special));
  }
  return name;
}

std::string file_media_type(const std::string& path) {
  const std::string type = media_type_of(basename_from_path(path));
  return type.empty() ? "application/octet-stream" : type;
}

std::string form_part_head(const std::string& boundary, const std::string& field) {
  return concat("--", boundary, "\r\nContent-Disposition: form-data; name=\"", field, "\"");
}

}  // namespace

std::string related_content_type(const std::string& boundary) {
  return "multipart/related;boundary=\"" + boundary + "\"";
}

void attach_related(HTTPConnectionRequest& request, const UploadSource& source,
                    const Json& metadata) {
  const std::string text = metadata_text(request, metadata);
  const std::string boundary = fresh_boundary();
  request.content_type = related_content_type(boundary);
  request.attach_file(source);
  request.upload_handle->body_prefix =
      concat("--", boundary, "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n", text,
             "\r\n--", boundary, "\r\nContent-Type: ", file_media_type(source.path), "\r\n\r\n");
  request.upload_handle->body_suffix = concat("\r\n--", boundary, "--");
  request.announce_length();
}

void attach_form(HTTPConnectionRequest& request, const UploadSource& source,
                 const FormUpload& form) {
  const std::string text = metadata_text(request, form.metadata);
  const std::string boundary = fresh_boundary();
  const std::string file_head = concat(
      form_part_head(boundary, form.file_field), "; filename=\"", escaped_file_name(form.file_name),
      "\"\r\nContent-Type: ", file_media_type(form.file_name), "\r\n\r\n");
  const std::string metadata_part =
      concat(form_part_head(boundary, form.metadata_field), "\r\n\r\n", text, "\r\n");

  request.content_type = "multipart/form-data; boundary=\"" + boundary + "\"";
  request.attach_file(source);
  request.upload_handle->body_prefix = (form.metadata_first ? metadata_part : "") + file_head;
  request.upload_handle->body_suffix =
      concat("\r\n", form.metadata_first ? "" : metadata_part, "--", boundary, "--");
}
