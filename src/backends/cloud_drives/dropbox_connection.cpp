#include "backends/cloud_drives/dropbox_connection.h"

#include "backends/entries.h"
#include "backends/json_reply.h"
#include "backends/remote_root.h"
#include "backends/revisions_view.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time_format.h"
#include "store/cache_fd.h"

namespace {

constexpr char LOCK_FILE_MARK[] = "~$";
constexpr char STORED_LOCK_FILE_MARK[] = "~!";
constexpr int REVISIONS_LISTED = 10;
// The arguments of a call that takes none, as the service reads them.
constexpr char NO_ARGUMENTS[] = "null";

// The service answers every refusal that concerns a path with status 409. Its summary, such as
// "from_lookup/not_found/..", tells which it is.
bool is_refused_for(const HTTPConnectionResponse& response, const char* reason) {
  if (response.status != 409) return false;
  return contains(json_text(response.json(), "error_summary").value_or(""), reason);
}

ConnectionResult dropbox_result(const HTTPConnectionResponse& response) {
  if (is_refused_for(response, "/not_found")) return NOT_FOUND;
  if (is_refused_for(response, "too_many_write_operations")) return busy_result(response);
  return result_of(response);
}

// An upload overwrites and makes its parents, so a refused one is no conflict and no missing folder
// for the queue to repair.
ConnectionResult plain_failure(const HTTPConnectionResponse& response) {
  return with_plain_refusal(dropbox_result(response));
}

ConnectionResult entry_result(const HTTPConnectionResponse& response) {
  if (!response.ok) return dropbox_result(response);
  return entry_of(response, DropboxConnection::ro_from_json2);
}

ConnectionResult upload_result(const HTTPConnectionResponse& response) {
  return response.ok ? entry_result(response) : plain_failure(response);
}

ConnectionResult aborted_upload(const UploadSource& source) {
  return source.is_cancelled() ? CANCELLED : GENERIC_ERROR;
}

Json commit_arguments(const std::string& remote_path, int64_t mtime) {
  return {{"client_modified", iso8601_time_t_no_milliseconds(mtime)},
          {"mode", "overwrite"},
          {"path", remote_path}};
}

// Every revision's record has the id of the file; "rev:" addresses the revision itself.
std::optional<RepoObject> revision_from_json(const Json& record) {
  std::optional<RepoObject> revision = DropboxConnection::ro_from_json2(record);
  const auto rev = json_text(record, "rev");
  if (!revision || !rev) return std::nullopt;
  revision->id = "rev:" + *rev;
  revision->isdir = KIND_FILE;
  return revision;
}

// A page may leave out an empty list, but then something else must show that it is a page.
bool is_whole_page(const Json& page, const char* other_key) {
  if (page.contains("error")) return false;
  return page.contains("entries") ? page["entries"].is_array() : page.contains(other_key);
}

}  // namespace

void DropboxConnection::finish_setup() {
  apply_settings(DROPBOX_SETTINGS);
  set_mountpoint_from_options();
}

void DropboxConnection::set_root_id(const std::string& remote_path) {
  const auto list = [this](const std::string& remote, std::vector<RepoObject>& entries) {
    return list_remote(remote, entries);
  };
  if (!may_be_remote_folder(remote_path_of(""), list, *this)) fail_for_missing_root(remote_path);
}

Usage DropboxConnection::usage() {
  HTTPConnectionRequest request(api_origin + "/2/users/get_space_usage");
  request.method = "POST";
  request.body = NO_ARGUMENTS;
  request.content_type = "application/json";
  const HTTPConnectionResponse response = perform(request);
  const Json reply = response.json();
  const auto allocated = json_size(json_member(reply, "allocation"), "allocated");
  const auto used = json_size(reply, "used");
  if (!response.ok || !allocated || !used) return {0, 0};
  return lenient_usage_of_quota(*allocated, *used);
}

std::string DropboxConnection::folded_name(const std::string& name) {
  return caseless_string(ReplaceString(name, LOCK_FILE_MARK, STORED_LOCK_FILE_MARK));
}

bool DropboxConnection::in_revisions_view(const std::string& path) {
  return is_revisions_path(remote_path_of(path));
}

std::optional<RepoObject> DropboxConnection::ro_from_json2(const Json& record) {
  const auto name = json_text(record, "name");
  const bool is_file = record.contains("size");
  const auto size = is_file ? json_size(record, "size") : 0;
  if (!name || !size) return std::nullopt;

  RepoObject entry;
  entry.name = ReplaceString(*name, STORED_LOCK_FILE_MARK, LOCK_FILE_MARK);
  entry.id = json_text(record, "id").value_or("");
  entry.isdir = is_file ? KIND_FILE : KIND_FOLDER;
  entry.size = *size;
  auto time = json_text(record, "client_modified");
  if (!time) time = json_text(record, "server_modified");
  entry.mtime = entry.atime = time ? parseIso8601Time(*time) : now_seconds();
  entry.permissions = LISTED_PERMISSIONS;
  return entry;
}

// --- Listing ---

ConnectionResult DropboxConnection::listdir(const std::string& path, const std::string& id,
                                            std::vector<RepoObject>& entries) {
  const RevisionsListing view(remote_path_of(path), id);
  if (view.file_id()) return listRevisions(*view.file_id(), entries);

  std::vector<RepoObject> found;
  if (const ConnectionResult listed = list_remote(view.path(), found); !listed.success()) {
    return listed;
  }
  for (RepoObject& entry : found) entries.push_back(view.shown(std::move(entry)));
  if (view.path().empty() && view.shows_top_folder()) entries.push_back(view.top_folder());
  return SUCCESS;
}

// Adds nothing unless the whole listing succeeds.
ConnectionResult DropboxConnection::list_remote(const std::string& remote_path,
                                                std::vector<RepoObject>& entries) {
  std::vector<RepoObject> found;
  HTTPConnectionResponse response = list_folder(remote_path);
  for (PageTokens cursors;;) {
    if (!response.ok) return dropbox_result(response);
    const Json page = response.json();
    if (!is_whole_page(page, "has_more") ||
        !append_entries(page, "entries", ro_from_json2, found)) {
      return GENERIC_ERROR;
    }
    if (json_member(page, "has_more") == false) break;
    const std::string cursor = cursors.next(page, "cursor").value_or("");
    if (cursor.empty()) return GENERIC_ERROR;
    response = call("files/list_folder/continue", {{"cursor", cursor}});
  }
  std::ranges::move(found, std::back_inserter(entries));
  return SUCCESS;
}

ConnectionResult DropboxConnection::listRevisions(const std::string& file,
                                                  std::vector<RepoObject>& entries) {
  const HTTPConnectionResponse response =
      call("files/list_revisions", {{"limit", REVISIONS_LISTED}, {"path", file}});
  if (!response.ok) return plain_failure(response);
  const Json page = response.json();
  std::vector<RepoObject> revisions;
  if (!is_whole_page(page, "is_deleted") ||
      !append_entries(page, "entries", revision_from_json, revisions)) {
    return GENERIC_ERROR;
  }
  // The newest comes first, and keeps the file's name.
  for (size_t age = 1; age < revisions.size(); ++age) {
    revisions[age].name = revision_name(concat(revisions[age].name, " ", age));
  }
  std::ranges::move(revisions, std::back_inserter(entries));
  return SUCCESS;
}

// --- Transfers ---

ConnectionResult DropboxConnection::download_request(const std::string& path,
                                                     const std::string& key,
                                                     HTTPConnectionRequest& request) {
  // The service refuses a download that has a body: its arguments are all in the header.
  request = content_request("files/download",
                            {{"path", is_service_id(key) ? key : remote_path_of(path)}});
  return SUCCESS;
}

ConnectionResult DropboxConnection::upload(const std::string& path, const std::string&,
                                           const std::string&, std::shared_ptr<CacheFD> file,
                                           CancelFlag* cancel) {
  const UploadSource source{remote_path_of(path), file, cancel};
  // A file that is still being written may yet come to need a session.
  file->set_upload_position(0);
  if (!file->wait_for_size(CHUNK_SIZE, cancel)) return aborted_upload(source);
  return file->size() < CHUNK_SIZE ? upload_at_once(source) : upload_in_session(source);
}

ConnectionResult DropboxConnection::upload_at_once(const UploadSource& source) {
  HTTPConnectionRequest request =
      upload_request("files/upload", commit_arguments(source.path, source.file->mtime()));
  request.attach_whole_file(source);
  return upload_result(perform(request));
}

ConnectionResult DropboxConnection::upload_in_session(const UploadSource& source) {
  DropboxUploadHandle session;
  session.path = source.path;
  do {
    if (const ConnectionResult result = upload_chunk(session, source); !result.success()) {
      return result;
    }
    // To have caught up with the writer is not to have reached the end.
    if (!source.file->wait_for_size(session.offset + 1, source.cancel) || source.is_cancelled()) {
      return aborted_upload(source);
    }
  } while (session.offset < source.file->size());
  session.mtime = source.file->mtime();
  return commit_chunked_upload(session);
}

ConnectionResult DropboxConnection::upload_chunk(DropboxUploadHandle& session,
                                                 const UploadSource& source) {
  const bool is_first = session.session_id.empty();
  HTTPConnectionRequest request =
      // The service requires arguments for the start, though none of them is required.
      is_first ? upload_request("files/upload_session/start", Json::object())
               : upload_request("files/upload_session/append", session.cursor());
  request.attach_part(source, session.offset, CHUNK_SIZE);
  request.content_length = -1;

  const HTTPConnectionResponse response = perform(request);
  if (!response.ok) return plain_failure(response);
  if (!Json::accept(response.body)) return GENERIC_ERROR;
  session.offset += request.upload_handle->bytes_sent;
  session.session_id = json_text(response.json(), "session_id").value_or(session.session_id);
  return session.session_id.empty() ? GENERIC_ERROR : SUCCESS;
}

ConnectionResult DropboxConnection::commit_chunked_upload(const DropboxUploadHandle& session) {
  const Json arguments = {{"commit", commit_arguments(session.path, session.mtime)},
                          {"cursor", session.cursor()}};
  return upload_result(perform(upload_request("files/upload_session/finish", arguments)));
}

// --- Changes ---

ConnectionResult DropboxConnection::mkdir(const std::string& name, const std::string& parent,
                                          int64_t) {
  return entry_result(call("files/create_folder", {{"path", remote_path_of(parent + "/" + name)}}));
}

ConnectionResult DropboxConnection::rename(const std::string& from, const std::string&,
                                           const std::string&, const std::string& to,
                                           const std::string&, bool) {
  return entry_result(
      call("files/move", {{"from_path", remote_path_of(from)}, {"to_path", remote_path_of(to)}}));
}

ConnectionResult DropboxConnection::unlink(const std::string& path, const std::string&, bool) {
  return dropbox_result(call("files/delete", {{"path", remote_path_of(path)}}));
}

// --- Requests ---

std::string DropboxConnection::remote_path_of(const std::string& path) const {
  std::string remote = ReplaceString(mountpoint + path, "//", "/");
  if (remote.ends_with('/')) remote.pop_back();
  return ReplaceString(std::move(remote), LOCK_FILE_MARK, STORED_LOCK_FILE_MARK);
}

HTTPConnectionResponse DropboxConnection::call(const std::string& function, Json arguments) {
  HTTPConnectionRequest request(api_origin + "/2/" + function);
  request.method = "POST";
  request.json_body = std::move(arguments);
  return perform(request);
}

HTTPConnectionResponse DropboxConnection::list_folder(const std::string& remote_path) {
  return call("files/list_folder", {{"path", remote_path}, {"recursive", false}});
}

HTTPConnectionRequest DropboxConnection::content_request(const std::string& function,
                                                         const Json& arguments) const {
  HTTPConnectionRequest request(content_origin + "/2/" + function);
  request.method = "POST";
  if (arguments.is_null()) return request;
  const std::optional<std::string> header = dump_json(arguments, /*ascii_only=*/true);
  request.headers["Dropbox-API-Arg"] = header.value_or("");
  request.unsendable = !header;
  return request;
}

HTTPConnectionRequest DropboxConnection::upload_request(const std::string& function,
                                                        const Json& arguments) const {
  HTTPConnectionRequest request = content_request(function, arguments);
  request.content_type = "application/octet-stream";
  return request;
}
