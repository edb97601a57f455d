#include "backends/servers/ftp_connection.h"

#include <curl/curl.h>

#include <algorithm>

#include "backends/entries.h"
#include "backends/servers/ftp_entries.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "store/cache_fd.h"

namespace {

constexpr char SCHEME[] = "ftp://";
constexpr char MLSD[] = "MLSD";
constexpr char LIST[] = "LIST -a";
constexpr int REPLY_FOLDER_CREATED = 257;
constexpr char PARTIAL_SUFFIX[] = ".mofs-part";
// Of the option "authentication": FTPS, encrypted commands alone, and none, which an empty value
// also means.
constexpr std::string_view ENCRYPTIONS[] = {ENCRYPT_ALL, ENCRYPT_COMMANDS, "ENC_NONE", ""};

// FTP's codes do not mean what HTTP's do, so every refusal is a plain failure.
ConnectionResult result_of_ftp(const HTTPConnectionResponse& response) {
  return response.ftp_refused ? GENERIC_ERROR : result_of(response);
}

}  // namespace

FTPConnection::FTPConnection() : list_command(MLSD) { authorization_type = AUTH_FTP; }

void FTPConnection::check_options(const Options& given) const {
  require_options(given, {"host"});
  const auto found = given.find("authentication");
  const std::string value = found == given.end() ? "" : found->second;
  if (std::ranges::count(ENCRYPTIONS, to_upper(value)) == 0) {
    throw std::runtime_error("The authentication \"" + value +
                             "\" is none of ENC_REQ, ENC_WANT and ENC_NONE");
  }
}

void FTPConnection::finish_setup() {
  http_username = option("username");
  // A mistyped request for encryption must not sign in in the clear.
  ftp_encryption = to_upper(option("authentication"));
  base_url = SCHEME + option("host") + option("remotePath");
  if (base_url.ends_with('/')) base_url.pop_back();
  origin_ = base_url.substr(0, base_url.find('/', std::string_view(SCHEME).size()));
  remote_root_ = unquote_uri(base_url.substr(origin_.size()));
  http_password = get_password();
}

std::string FTPConnection::server_path(const std::string& path) const {
  // As in an FTP URL, the first "/" only ends the host.
  std::string whole = (remote_root_ + (path == "/" ? "" : path)).erase(0, 1);
  if (whole.empty()) return remote_root_;
  // Servers give a meaning to a leading "~" or "-", and drop a leading blank.
  return contains("~- ", whole.substr(0, 1)) ? "./" + whole : whole;
}

std::string FTPConnection::full_uri_from_path(const std::string& path) const {
  return origin_ + "/" + quote_uri(server_path(path));
}

HTTPConnectionResponse FTPConnection::list(const std::string& path, const std::string& command) {
  HTTPConnectionRequest request(full_uri_from_path(path));
  if (!request.url.ends_with('/')) request.url += "/";
  request.method = "FTP";
  request.ftp_command = command;
  return perform(request);
}

HTTPConnectionResponse FTPConnection::send_commands(std::vector<std::string> commands) {
  HTTPConnectionRequest request(origin_ + "/");
  request.method = "FTP";
  request.ftp_postquote = std::move(commands);
  request.ftp_commands_only = true;
  return perform(request);
}

// The same reply stands for "not there" and for "not allowed", so only a listing can tell.
ConnectionResult FTPConnection::reason_for_refusal(const std::string& path) {
  if (path.empty() || path == "/") return GENERIC_ERROR;
  std::vector<RepoObject> siblings;
  const ConnectionResult listed = listdir(std::string(parent_key(path)), "", siblings);
  if (!listed.success()) return listed;
  const bool exists = std::ranges::count(siblings, basename_from_path(path), &RepoObject::name);
  return exists ? GENERIC_ERROR : NOT_FOUND;
}

ConnectionResult FTPConnection::result_for_source(const HTTPConnectionResponse& response,
                                                  const std::string& path) {
  return response.ftp_refused ? reason_for_refusal(path) : result_of(response);
}

ConnectionResult FTPConnection::listdir(const std::string& path, const std::string&,
                                        std::vector<RepoObject>& entries) {
  std::lock_guard lock(ftp_mutex);
  HTTPConnectionResponse response = list(path, list_command);
  if (response.ftp_refused && list_command == MLSD) {
    response = list(path, LIST);
    // LIST tells less, so neither an outage nor a missing folder may bring it on for good.
    if (response.ok) list_command = LIST;
  }
  if (!response.ok) return result_for_source(response, path);
  (list_command == MLSD ? read_mlsd_reply : read_list_reply)(response.body, entries);
  mlsd_listed_ |= list_command == MLSD;
  return SUCCESS;
}

// A file's time and size as a listing with MLSD gives them. A folder has no size to ask for.
std::optional<ConnectionResult> FTPConnection::look_up_entry(const std::string& path) {
  std::lock_guard lock(ftp_mutex);
  if (!mlsd_listed_) return std::nullopt;
  HTTPConnectionRequest request(full_uri_from_path(path));
  request.method = "FTP";
  request.ftp_file_facts = true;
  const HTTPConnectionResponse response = perform(request);
  if (const ConnectionResult failed = result_of_ftp(response); is_outage(failed)) return failed;
  if (!response.ok || response.file_time < 0 || response.file_size < 0) return std::nullopt;
  RepoObject entry;
  entry.name = basename_from_path(path);
  entry.size = response.file_size;
  entry.mtime = entry.atime = response.file_time;
  entry.permissions = LISTED_PERMISSIONS;
  return entry;
}

ConnectionResult FTPConnection::download(const std::string& path, const std::string& key,
                                         char* buffer, int64_t offset, int64_t length,
                                         int64_t file_size, int32_t* got) {
  const ConnectionResult result =
      HTTPConnection::download(path, key, buffer, offset, length, file_size, got);
  if (result.error_code() == NOT_FOUND) return reason_for_refusal(path);
  return result.success() ? note_version(path) : result;
}

// The reply to a download tells nothing of the file's version, so the server is asked for its time
// and size once the bytes have come: a replacement before or during the transfer then shows.
ConnectionResult FTPConnection::note_version(const std::string& path) {
  HTTPConnectionRequest request(full_uri_from_path(path));
  request.method = "FTP";
  request.ftp_file_facts = true;
  const HTTPConnectionResponse response = perform(request);
  if (!response.ok) return result_for_source(response, path);
  std::lock_guard lock(versions_mutex_);
  versions_[path] = concat(response.file_time, " ", response.file_size);
  return SUCCESS;
}

std::string FTPConnection::downloaded_version(const std::string& path) {
  std::lock_guard lock(versions_mutex_);
  const auto found = versions_.find(path);
  return found == versions_.end() ? "" : found->second;
}

void FTPConnection::close(const std::string& path) {
  {
    std::lock_guard lock(versions_mutex_);
    versions_.erase(path);
  }
  HTTPConnection::close(path);
}

ConnectionResult FTPConnection::download_request(const std::string& path, const std::string&,
                                                 HTTPConnectionRequest& request) {
  request.url = full_uri_from_path(path);
  return SUCCESS;
}

bool FTPConnection::takes_name(const std::string& name) {
  constexpr unsigned char DELETE = 0x7f;
  return std::ranges::none_of(name, [](unsigned char c) { return c < ' ' || c == DELETE; });
}

ConnectionResult FTPConnection::mkdir(const std::string& name, const std::string& parent, int64_t) {
  const std::string path = child_path(parent, name);
  std::lock_guard lock(ftp_mutex);
  const HTTPConnectionResponse response = send_commands({"MKD " + server_path(path)});
  return response.status == REPLY_FOLDER_CREATED ? SUCCESS : result_of_ftp(response);
}

// The bytes go to a name beside the file, which takes its place once they have all arrived: STOR
// would empty the server's file at once, and leave it cut when the transfer breaks off. That name
// is always the same, so that what an upload cut short left there goes with the next one.
ConnectionResult FTPConnection::upload(const std::string& path, const std::string&,
                                       const std::string&, std::shared_ptr<CacheFD> file,
                                       CancelFlag* cancel) {
  const std::string partial = path_beside(path, PARTIAL_SUFFIX);
  std::lock_guard lock(ftp_mutex);
  HTTPConnectionRequest request(full_uri_from_path(partial));
  request.method = "FTP";
  request.attach_file({path, file, cancel});
  request.ftp_postquote = {"RNFR " + server_path(partial), "RNTO " + server_path(path)};
  const HTTPConnectionResponse response = perform(request);
  if (response.ok) return changed_entry(path, false, file->size());
  // Some servers rename nothing over a file. The new one has arrived whole, so the old one may go
  // if the new one is still there, since another client may have taken it; once the old one has
  // gone, the new one stays beside its name until it can take it. A busy server has not said so,
  // and keeps its file until the rename is taken.
  const bool rename_refused = response.curl_code == CURLE_QUOTE_ERROR && response.ftp_refused;
  if (rename_refused &&
      send_commands({"MDTM " + server_path(partial), "DELE " + server_path(path)}).ok) {
    const HTTPConnectionResponse renamed =
        send_commands({"RNFR " + server_path(partial), "RNTO " + server_path(path)});
    return renamed.ok ? changed_entry(path, false, file->size()) : result_of_ftp(renamed);
  }
  send_commands({"DELE " + server_path(partial)});
  return result_of_ftp(response);
}

ConnectionResult FTPConnection::rename(const std::string& from, const std::string&,
                                       const std::string&, const std::string& to,
                                       const std::string&, bool isdir) {
  std::lock_guard lock(ftp_mutex);
  const HTTPConnectionResponse response =
      send_commands({"RNFR " + server_path(from), "RNTO " + server_path(to)});
  if (!response.ok) return result_for_source(response, from);
  return changed_entry(to, isdir);
}

ConnectionResult FTPConnection::unlink(const std::string& path, const std::string&, bool isdir) {
  std::lock_guard lock(ftp_mutex);
  return result_for_source(send_commands({(isdir ? "RMD " : "DELE ") + server_path(path)}), path);
}
