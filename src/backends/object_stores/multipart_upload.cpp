#include "backends/object_stores/multipart_upload.h"

#include "backends/xml_reply.h"
#include "core/clock.h"
#include "core/log.h"
#include "store/cache_fd.h"

namespace {

// A busy service costs no attempt; after this many answers in a row the queue waits it out instead.
constexpr int BUSY_ANSWERS = 10;

}  // namespace

MultipartUpload::MultipartUpload(Service service, S3Request target, UploadSource source)
    : service_(std::move(service)), target_(std::move(target)), source_(std::move(source)) {}

namespace {

HTTPConnectionRequest abort_request(const S3Request& target, const std::string& upload_id) {
  HTTPConnectionRequest request = target.for_object("DELETE", "");
  request.query["uploadId"] = upload_id;
  return request;
}

// An upload that is no longer there was committed after all, its answer lost, or aborted already.
// One that the service refused to abort would be refused again: only an abort that found it out
// of reach, failing or too busy to judge it is worth another try.
bool is_owed(const HTTPConnectionResponse& response) {
  if (response.ok || response.status == 404) return false;
  const ConnectionResultErrorCode failure = s3_result_of(response).error_code();
  return failure == NETWORK_ERROR || failure == SERVER_ERROR || failure == RATE_LIMITED;
}

}  // namespace

void OwedAborts::add(S3Request target, std::string upload_id) {
  std::lock_guard lock(mutex_);
  owed_.push_back({std::move(target), std::move(upload_id)});
}

void OwedAborts::settle(const Sender& send) {
  std::unique_lock lock(mutex_);
  std::vector<Owed> owed = std::exchange(owed_, {});
  lock.unlock();
  std::erase_if(owed, [&](const Owed& upload) {
    return !is_owed(send(abort_request(upload.target, upload.upload_id)));
  });
  lock.lock();
  owed_.insert(owed_.end(), owed.begin(), owed.end());
}

ConnectionResult MultipartUpload::run() {
  service_.owed_aborts.settle(service_.send);
  source_.file->set_uploading(true);
  ConnectionResult result = upload_parts();
  if (result.success()) result = commit();
  if (!result.success()) abort_chunked_upload();
  source_.file->set_uploading(false);
  return result;
}

ConnectionResult MultipartUpload::upload_parts() {
  for (int failures = 0, busy = 0; !is_cancelled();) {
    if (is_complete()) return source_.file->stream_failed() ? GENERIC_ERROR : SUCCESS;
    // A failed first part leaves the upload begun, and a second one would be billed too.
    ConnectionResult result = upload_id.empty() ? initiate_chunked_upload() : SUCCESS;
    if (result.success()) result = upload_chunk();
    busy = result.error_code() == RATE_LIMITED ? busy + 1 : 0;
    if (busy > 0 && busy < BUSY_ANSWERS) {
      wait_out(result, busy);
      continue;
    }
    failures = result.success() ? 0 : failures + 1;
    if (busy > 0 || failures == service_.attempts_per_part) return result;
  }
  return CANCELLED;
}

void MultipartUpload::wait_out(const ConnectionResult& busy, int times) {
  const auto asked = busy.retry_after();
  sleep_for(asked > 0s ? Milliseconds(asked) : Milliseconds(times * 1s));
}

bool MultipartUpload::is_complete() const {
  // In this order: the size is final only once the writer is done.
  return !etags.empty() && !source_.file->is_growing() && offset >= source_.file->size();
}

ConnectionResult MultipartUpload::initiate_chunked_upload() {
  HTTPConnectionRequest request = target_.for_object("POST", service_.object_type);
  request.query["uploads"] = "";
  const HTTPConnectionResponse response = service_.send(request);
  if (!response.ok) return s3_result_of(response);

  const XmlReply reply(response.body);
  upload_id = reply.root("InitiateMultipartUploadResult").text("UploadId");
  return upload_id.empty() ? GENERIC_ERROR : SUCCESS;
}

ConnectionResult MultipartUpload::upload_chunk() {
  const CacheFD& file = *source_.file;
  if (file.is_growing() && file.size() < offset + service_.part_size) {
    log_http("Sleeping while cache buffer fills");
  }
  HTTPConnectionRequest request = target_.for_object("PUT", service_.part_type);
  request.query = {{"partNumber", concat(etags.size() + 1)}, {"uploadId", upload_id}};
  request.attach_part(source_, offset, service_.part_size);
  const HTTPConnectionResponse response = service_.send(request);
  if (!response.ok) return s3_result_of(response);

  const std::string etag = response.header("ETag");
  if (etag.empty()) return GENERIC_ERROR;
  etags.push_back(etag);
  offset += request.content_length;
  return SUCCESS;
}

// A busy service judged nothing, so the parts stay for the commit's next try: a streamed file could
// not send them again. The parts themselves are waited for in the same way.
ConnectionResult MultipartUpload::commit() {
  for (int tries = 1;; ++tries) {
    const ConnectionResult result = commit_chunked_upload();
    if (result.error_code() != RATE_LIMITED || tries == BUSY_ANSWERS) return result;
    if (is_cancelled()) return CANCELLED;
    wait_out(result, tries);
  }
}

ConnectionResult MultipartUpload::commit_chunked_upload() {
  HTTPConnectionRequest request = target_.for_object("POST", service_.part_type);
  request.query["uploadId"] = upload_id;
  request.slow_reply = true;
  request.body = "<CompleteMultipartUpload>\n";
  for (size_t i = 0; i < etags.size(); ++i) {
    request.body += concat("<Part>\n<PartNumber>", i + 1, "</PartNumber>\n<ETag>", etags[i],
                           "</ETag>\n</Part>\n");
  }
  request.body += "</CompleteMultipartUpload>\n";
  const HTTPConnectionResponse response = service_.send(request);
  if (const auto result = s3_result_of(response); !result.success()) return result;

  RepoObject stored;
  stored.id = response.header("x-amz-version-id");
  return stored;
}

// Else the service keeps the parts, and bills them, until the bucket's own rules remove them.
void MultipartUpload::abort_chunked_upload() {
  if (upload_id.empty()) return;
  if (const HTTPConnectionResponse response = service_.send(abort_request(target_, upload_id));
      !response.ok) {
    log_http("Could not abort the multipart upload ", upload_id);
    if (is_owed(response)) service_.owed_aborts.add(target_, upload_id);
  }
}
