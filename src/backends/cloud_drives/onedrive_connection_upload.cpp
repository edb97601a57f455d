// Uploads: one request for a small file, a session of chunks for a large one. Both replace
// what is there only once all bytes have arrived.
#include "backends/cloud_drives/onedrive_connection.h"
#include "backends/entries.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "store/cache_fd.h"

namespace {

// Both are multiples of 320 KiB, as the service wants its chunks.
constexpr uint64_t SESSION_THRESHOLD = 3'932'160;
constexpr uint64_t CHUNK_SIZE = 7'864'320;
constexpr int CHUNK_ATTEMPTS = 5;
// A busy service costs no attempt; after this many answers in a row the queue waits it out instead.
constexpr int BUSY_ANSWERS = 10;

}  // namespace

ConnectionResult OneDriveConnection::upload(const std::string& path, const std::string& id,
                                            const std::string& parent_id,
                                            std::shared_ptr<CacheFD> file, CancelFlag* cancel) {
  const UploadSource source{path, file, cancel};
  const ItemId folder = split_folder_id(parent_id);
  if (is_list_of_libraries(folder)) return FORBIDDEN;
  const UploadTarget target = upload_target(folder, path, id);

  // Even the first chunk announces the length of the whole file.
  ConnectionResult result = GENERIC_ERROR;
  if (file->wait_for_size(CacheFD::WHOLE_FILE, cancel)) {
    result = file->size() < SESSION_THRESHOLD ? upload_at_once(target, source)
                                              : upload_in_session(target, source);
  }
  if (!result.success() && source.is_cancelled()) return CANCELLED;
  // An upload replaces what is there, so the queue has no conflict to settle.
  return with_plain_refusal(result);
}

// A file is addressed by folder and name, unless that would miss the one that the service has: its
// cleaned name may be another file's, and "Shared with Me" is no folder of the service.
OneDriveConnection::UploadTarget OneDriveConnection::upload_target(const ItemId& folder,
                                                                   const std::string& path,
                                                                   const std::string& id) {
  const std::string name = valid_upload_name(basename_from_path(path));
  if (is_service_id(id) && (name != basename_from_path(path) || folder.item == SHARED_WITH_ME_ID)) {
    const std::string file = item_url(split_id(id));
    return {name, file + "/content", file + "/upload.createSession"};
  }
  return {name, item_url(folder) + "/children/" + quote_uri(name) + "/content",
          item_url(folder) + ":/" + quote_uri(name) + ":/upload.createSession"};
}

ConnectionResult OneDriveConnection::upload_at_once(const UploadTarget& target,
                                                    const UploadSource& source) {
  HTTPConnectionRequest request(target.content_url);
  request.method = "PUT";
  request.attach_whole_file(source);
  return entry_of(perform(request), ro_from_json);
}

ConnectionResult OneDriveConnection::upload_in_session(const UploadTarget& target,
                                                       const UploadSource& source) {
  OneDriveUploadHandle handle;
  const ConnectionResult started = start_chunked_upload(target, handle);
  if (!started.success()) return started;

  for (int failures = 0, busy = 0;;) {
    const auto [status, result] = upload_chunk(handle, source);
    if (status == UPLOAD_COMPLETE) return result;
    const bool is_busy = result.error_code() == RATE_LIMITED;
    busy = is_busy ? busy + 1 : 0;
    if (status == UPLOAD_IN_PROGRESS) {
      failures = 0;
    } else if (is_busy && busy < BUSY_ANSWERS && !source.is_cancelled()) {
      const auto asked = result.retry_after();
      sleep_for(asked > 0s ? Milliseconds(asked) : Milliseconds(busy * 1s));
    } else if (source.is_cancelled() || is_busy || ++failures == CHUNK_ATTEMPTS) {
      log_http("Giving up the upload session after ", failures, " failures");
      cancel_chunked_upload(handle);
      return source.is_cancelled() ? CANCELLED : result;
    }
  }
}

ConnectionResult OneDriveConnection::start_chunked_upload(const UploadTarget& target,
                                                          OneDriveUploadHandle& handle) {
  HTTPConnectionRequest request(target.session_url);
  request.method = "POST";
  request.json_body = {{"item", {{"@name.conflictBehavior", "replace"}}}};
  const HTTPConnectionResponse response = perform(request);
  if (!response.ok) return result_of(response);
  handle.upload_url = json_text(response.json(), "uploadUrl").value_or("");
  return handle.upload_url.empty() ? GENERIC_ERROR : SUCCESS;
}

// Else the service keeps the bytes sent so far until the session expires.
void OneDriveConnection::cancel_chunked_upload(const OneDriveUploadHandle& handle) {
  HTTPConnectionRequest request(handle.upload_url);
  request.method = "DELETE";
  request.send_credentials = false;
  request.secret_url = true;
  if (!perform(request).ok) log_http("Could not cancel an upload session");
}

std::pair<OneDriveConnection::ResumableUploadStatus, ConnectionResult>
OneDriveConnection::upload_chunk(OneDriveUploadHandle& handle, const UploadSource& source) {
  HTTPConnectionRequest request(handle.upload_url);
  request.method = "PUT";
  // The address authorises the session, and the service may refuse a chunk that brings the token.
  request.send_credentials = false;
  request.secret_url = true;
  request.attach_part({"", source.file, source.cancel}, handle.position, CHUNK_SIZE);
  const int64_t end = handle.position + request.content_length;
  const int64_t total = source.file->size();
  request.headers["Content-Range"] = concat("bytes ", handle.position, "-", end - 1, "/", total);

  const HTTPConnectionResponse response = perform(request);
  if (!response.ok) return {UPLOAD_FAILED, result_of(response)};

  // The service must agree with us about whether more is to come.
  const bool expects_more = response.json().contains("expirationDateTime");
  if (expects_more != (end < total)) return {UPLOAD_FAILED, GENERIC_ERROR};
  if (expects_more) {
    handle.position = end;
    return {UPLOAD_IN_PROGRESS, SUCCESS};
  }
  const ConnectionResult stored = entry_of(response, ro_from_json);
  return {stored.success() ? UPLOAD_COMPLETE : UPLOAD_FAILED, stored};
}
