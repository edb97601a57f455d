#include "support/cloud_drives/drive_stand_in.h"

#include "core/connection.h"
#include "core/log.h"
#include "core/text.h"
#include "support/multipart_body.h"

namespace {

bool matches(const httplib::Request& request, const std::string& call) {
  return contains(request.method + " " + request.path, call);
}

}  // namespace

DriveStandIn::DriveStandIn(std::string token_path, ItemTree items)
    : items_(std::move(items)),
      token_path_(std::move(token_path)),
      server_(std::bind_front(&DriveStandIn::handle, this)) {}

std::string DriveStandIn::elsewhere() const {
  return ReplaceString(url(), "127.0.0.1", "localhost");
}

std::vector<httplib::Request> DriveStandIn::requests(const std::string& call) const {
  std::vector<Request> found = server_.requests();
  std::erase_if(found, [&](const Request& request) { return !matches(request, call); });
  return found;
}

std::set<std::string> DriveStandIn::hosts_given_the_token() const {
  std::set<std::string> hosts;
  for (const Request& request : server_.requests()) {
    if (contains(request.get_header_value("Authorization"), ACCESS_TOKEN)) {
      hosts.insert(request.get_header_value("Host"));
    }
  }
  return hosts;
}

void DriveStandIn::reply_once(const std::string& call, int status, const std::string& body,
                              int skipped) {
  std::lock_guard lock(mutex_);
  script_.push_back({call, status, body, skipped, ""});
}

void DriveStandIn::reply_busy_once(const std::string& call, int status, int retry_after_seconds) {
  std::lock_guard lock(mutex_);
  script_.push_back(
      {call, status, status == 202 ? "" : "{}", 0, std::to_string(retry_after_seconds)});
}

void DriveStandIn::handle(const Request& request, Response& response) {
  std::lock_guard lock(mutex_);
  if (play_script(request, response)) return;
  if (is_call(request, "POST", token_path_)) return grant_token(request, response);
  if (busy_) {
    reply_json(response, {{"error", "busy"}}, ++busy_answers_ % 2 ? 503 : 429);
    response.set_header("Retry-After", "2");
    return;
  }
  if (request.get_header_value("Authorization") != concat("Bearer ", ACCESS_TOKEN) &&
      !is_public(request)) {
    return reply_json(response, {{"error", "invalid_token"}}, 401);
  }
  try {
    response.status = 404;
    serve(request, response);
  } catch (const RefusedWith& refusal) {
    const Json body = refusal.body.is_null() ? Json{{"error", refusal.code}} : refusal.body;
    reply_json(response, body, refusal.status);
  } catch (const std::exception& error) {
    response.status = 400;
    response.set_content(error.what(), "text/plain");
  }
}

bool DriveStandIn::play_script(const Request& request, Response& response) {
  for (auto reply = script_.begin(); reply != script_.end(); ++reply) {
    if (!matches(request, reply->call) || reply->skipped-- > 0) continue;
    response.status = reply->status;
    response.set_content(reply->body, "application/json");
    if (!reply->retry_after.empty()) response.set_header("Retry-After", reply->retry_after);
    script_.erase(reply);
    return true;
  }
  return false;
}

void DriveStandIn::grant_token(const Request& request, Response& response) {
  httplib::Params form;
  for (const std::string& field : Connection::split(request.body, '&')) {
    const size_t equals = field.find('=');
    form.emplace(field.substr(0, equals), unquote_uri(field.substr(equals + 1)));
  }
  const auto holds = [&](const char* key, const char* value) {
    return form.contains(key) && form.find(key)->second == value;
  };
  if (!form.contains("client_id") || !holds("grant_type", "refresh_token") ||
      !holds("refresh_token", REFRESH_TOKEN)) {
    return reply_json(response, {{"error", "invalid_grant"}}, 400);
  }
  reply_json(response, {{"access_token", ACCESS_TOKEN}, {"expires_in", 3600}});
}

void DriveStandIn::reply_json(Response& response, const Json& document, int status) {
  response.status = status;
  response.set_content(document.dump(), "application/json");
}

void DriveStandIn::reply_content(const Request& request, Response& response,
                                 const std::string& content) {
  size_t first = 0;
  size_t last = SIZE_MAX - 1;
  response.status = 200;
  if (sscanf(request.get_header_value("Range").c_str(), "bytes=%zu-%zu", &first, &last) > 0) {
    if (first >= content.size()) return reply_json(response, {{"error", "range"}}, 416);
    last = std::min(last, content.size() - 1);
    response.status = 206;
    response.set_header("Content-Range", concat("bytes ", first, "-", last, "/", content.size()));
  }
  response.set_content(content.substr(first, last + 1 - first), "application/octet-stream");
}

DriveStandIn::Page DriveStandIn::page_of(const Json& records, size_t start) const {
  Page page;
  const size_t end = std::min(start + page_size, records.size());
  for (size_t i = start; i < end; ++i) page.records.push_back(records[i]);
  if (end < records.size()) page.next = end;
  return page;
}

std::vector<DriveStandIn::BodyPart> DriveStandIn::body_parts(const Request& request) {
  const std::string& body = request.body;
  const std::string delimiter = "--" + boundary_of(request);
  const auto after = [&](const std::string& text, size_t from) {
    const size_t found = body.find(text, from);
    if (found == std::string::npos) throw std::invalid_argument("A multipart body is not whole");
    return found + text.size();
  };
  constexpr std::string_view LINE_END = "\r\n";

  std::vector<BodyPart> parts;
  size_t position = after(delimiter, 0);
  while (body.compare(position, 2, "--") != 0) {
    if (body.compare(position, LINE_END.size(), LINE_END) != 0) {
      throw std::invalid_argument("A delimiter's line ends without CRLF");
    }
    position += LINE_END.size();
    const size_t content = body.compare(position, LINE_END.size(), LINE_END) == 0
                               ? position + LINE_END.size()
                               : after("\r\n\r\n", position);
    const std::string headers = trim_copy(body.substr(position, content - position));
    if (contains(ReplaceString(headers, "\r\n", ""), "\n")) {
      throw std::invalid_argument("A header line ends without CRLF");
    }
    const size_t next = after(concat(LINE_END, delimiter), content);
    parts.push_back(
        {headers, body.substr(content, next - delimiter.size() - LINE_END.size() - content)});
    position = next;
  }
  return parts;
}

std::vector<DriveStandIn::BodyPart> DriveStandIn::google_upload_parts(const Request& request) {
  const auto refuse = [] { throw RefusedWith{400, "badRequest", google_error(400, "badRequest")}; };
  if (!request.has_header("Content-Length")) refuse();
  std::vector<BodyPart> parts;
  try {
    parts = body_parts(request);
  } catch (const std::invalid_argument&) {
    refuse();
  }
  const auto type_of = [](const BodyPart& part) {
    for (const std::string& line : Connection::split(part.headers, '\n')) {
      const std::string header = trim_copy(line);
      constexpr std::string_view NAME = "content-type:";
      if (equals_ignoring_case(header.substr(0, NAME.size()), NAME)) {
        return trim_copy(header.substr(NAME.size()));
      }
    }
    return std::string();
  };
  if (parts.size() != 2 || !type_of(parts[0]).starts_with("application/json") ||
      type_of(parts[1]).empty()) {
    refuse();
  }
  return parts;
}

DriveStandIn::Json DriveStandIn::google_error(int status, const std::string& reason) {
  const Json error = {{"code", status}, {"errors", Json::array({{{"reason", reason}}})}};
  return {{"error", error}};
}

std::string DriveStandIn::form_field(const Request& request, const std::string& name) {
  for (BodyPart& part : body_parts(request)) {
    if (contains(part.headers, " name=\"" + name + "\"")) return std::move(part.content);
  }
  throw std::invalid_argument("No form field " + name);
}

bool DriveStandIn::is_call(const Request& request, const std::string& method,
                           const std::string& pattern, std::vector<std::string>* values) {
  const std::vector<std::string> wanted = Connection::split(pattern, '/');
  const std::vector<std::string> given = Connection::split(request.path, '/');
  if (request.method != method || wanted.size() != given.size()) return false;
  std::vector<std::string> found;
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i] == "*") {
      found.push_back(given[i]);
    } else if (wanted[i] != given[i]) {
      return false;
    }
  }
  if (values) *values = std::move(found);
  return true;
}
