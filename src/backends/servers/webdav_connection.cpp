#include "backends/servers/webdav_connection.h"

#include "backends/entries.h"
#include "backends/servers/webdav_listing.h"
#include "core/host_link.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "store/cache_fd.h"

namespace {

constexpr int STATUS_MULTI = 207;
constexpr int STATUS_BAD_REQUEST = 400;
constexpr int STATUS_UNAUTHORIZED = 401;
// The listing of a large folder runs to megabytes, and the logger copies a line several times.
constexpr size_t LONGEST_LOGGED_LISTING = 64 * 1024;

// Where the path begins in a URL that has a scheme.
size_t path_start(const std::string& url) { return url.size() - UrlPieces(url).tail.size(); }

// A multistatus answer to a MOVE or DELETE lists the entries for which it failed.
ConnectionResult result_of_change(const HTTPConnectionResponse& response) {
  return response.status == STATUS_MULTI ? GENERIC_ERROR : result_of(response);
}

}  // namespace

WebDAVConnection::WebDAVConnection() { authorization_type = AUTH_HTTP_ANY; }

void WebDAVConnection::finish_setup() {
  http_username = option("username");
  std::string url = option("host");
  if (!contains(url, "://")) url = "https://" + url;
  url += option("remotePath");
  if (url.ends_with('/') && !url.ends_with("://")) url.pop_back();
  // Users give the folder as they see it or as a browser escaped it.
  base_url = url.substr(0, path_start(url)) + quote_uri(unquote_uri(url.substr(path_start(url))));
  http_password = get_password();
}

std::string WebDAVConnection::full_uri_from_path(const std::string& path) const {
  const std::string url = path == "/" ? base_url : base_url + quote_uri(path);
  return url.substr(0, path_start(url)) + ReplaceString(url.substr(path_start(url)), "//", "/");
}

HTTPConnectionRequest WebDAVConnection::request_for(const std::string& method,
                                                    const std::string& path) const {
  HTTPConnectionRequest request(full_uri_from_path(path));
  request.method = method;
  return request;
}

HTTPConnectionResponse WebDAVConnection::ask_server(const HTTPConnectionRequest& request) {
  HTTPConnectionResponse response = perform(request);
  if (response.ok) login_refused_ = false;
  if (response.status == STATUS_UNAUTHORIZED && !login_refused_.exchange(true)) {
    host_link->tell_ui("MORROWLANE_CONNECT_FAILURE:Invalid credentials");
  }
  return response;
}

ConnectionResult WebDAVConnection::listdir(const std::string& path, const std::string&,
                                           std::vector<RepoObject>& entries) {
  HTTPConnectionRequest request = request_for("PROPFIND", path);
  request.url += "/";
  request.headers["depth"] = "1";
  log_http("listdir for ", loggable_url(request.url, false));
  log_http(" with path: ", path);
  const HTTPConnectionResponse response = ask_server(request);
  if (!response.ok) return result_of(response);
  log_http(std::string_view(response.body).substr(0, LONGEST_LOGGED_LISTING));
  return read_webdav_listing(response.body, request.url, entries) ? SUCCESS : GENERIC_ERROR;
}

std::optional<ConnectionResult> WebDAVConnection::look_up_entry(const std::string& path) {
  HTTPConnectionRequest request = request_for("PROPFIND", path);
  request.headers["depth"] = "0";
  const HTTPConnectionResponse response = ask_server(request);
  if (!response.ok) return result_of(response);
  // A reply that tells of no such entry, as when the server answers for a folder under its own
  // path, leaves it to a listing.
  const std::optional<RepoObject> entry = read_webdav_entry(response.body, request.url);
  if (!entry) return std::nullopt;
  return *entry;
}

Usage WebDAVConnection::usage() {
  HTTPConnectionRequest request = request_for("PROPFIND", "/");
  request.headers["depth"] = "0";
  const HTTPConnectionResponse response = ask_server(request);
  const Usage unknown = HTTPConnection::usage();
  return response.ok ? read_webdav_quota(response.body, unknown) : unknown;
}

ConnectionResult WebDAVConnection::download_request(const std::string& path, const std::string&,
                                                    HTTPConnectionRequest& request) {
  request = request_for("GET", path);
  return SUCCESS;
}

ConnectionResult WebDAVConnection::mkdir(const std::string& name, const std::string& parent,
                                         int64_t) {
  const std::string path = child_path(parent, name);
  const HTTPConnectionResponse response = ask_server(request_for("MKCOL", path));
  if (!response.ok) return result_of(response);
  return changed_entry(path, true);
}

ConnectionResult WebDAVConnection::upload(const std::string& path, const std::string&,
                                          const std::string&, std::shared_ptr<CacheFD> file,
                                          CancelFlag* cancel) {
  HTTPConnectionRequest request = request_for("PUT", path);
  request.attach_whole_file({path, file, cancel});
  const HTTPConnectionResponse response = ask_server(request);
  if (!response.ok) return result_of(response);
  return changed_entry(path, false, file->size());
}

ConnectionResult WebDAVConnection::rename(const std::string& from, const std::string&,
                                          const std::string&, const std::string& to,
                                          const std::string&, bool isdir) {
  HTTPConnectionRequest request = request_for("MOVE", from);
  request.headers["Overwrite"] = "F";
  int status = 0;
  const auto move_to = [&](const std::string& destination) {
    log_http("requesting ", loggable_url(request.url, false));
    log_http(" rename to ", loggable_url(destination, false));
    request.headers["Destination"] = destination;
    const HTTPConnectionResponse response = ask_server(request);
    status = response.status;
    const ConnectionResult result = result_of_change(response);
    if (!result.success()) log_http(response.body);
    return result;
  };

  const std::string target = full_uri_from_path(to);
  const ConnectionResult first = move_to(target);
  if (first.success()) return changed_entry(to, isdir);
  // The move may have been made, and a second one would then report its source as missing.
  if (first.error_code() == NETWORK_ERROR) return first;

  // A server behind a proxy takes our URL for another server's, but accepts a path.
  log_http("tring once again");
  const ConnectionResult second = move_to(target.substr(path_start(target)));
  if (second.success()) return changed_entry(to, isdir);
  log_http("failed once again");
  // Other servers reject a bare path, which must not hide the reason that they gave before.
  return status == STATUS_BAD_REQUEST ? first : second;
}

ConnectionResult WebDAVConnection::unlink(const std::string& path, const std::string&, bool) {
  return result_of_change(ask_server(request_for("DELETE", path)));
}
