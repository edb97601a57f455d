// One multipart upload in the S3 interface, from its start to its commit. S3 and B2 send their
// large files this way, also while these are still being written. It lives for one call of
// `Connection::upload`, on that call's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "backends/object_stores/s3_request.h"

using Sender = std::function<HTTPConnectionResponse(const HTTPConnectionRequest&)>;

// The uploads whose abort found the service out of reach, failing or busy. It would keep their
// parts, and bill them, until the bucket's own rules remove them; so each later multipart upload of
// the connection aborts them first. A crash forgets them.
class OwedAborts {
 public:
  void add(S3Request target, std::string upload_id);
  // Sends each abort again, and keeps those that still find no answer.
  void settle(const Sender& send);

 private:
  struct Owed {
    S3Request target;
    std::string upload_id;
  };
  std::mutex mutex_;
  std::vector<Owed> owed_;
};

class MultipartUpload {
 public:
  struct Service {
    Sender send;
    uint64_t part_size;
    int attempts_per_part;
    std::string object_type;  // the content type of the start, which becomes the object's
    std::string part_type;    // that of the parts and the commit
    OwedAborts& owed_aborts;  // the connection's
  };

  MultipartUpload(Service service, S3Request target, UploadSource source);

  // On success the entry's id is the stored version's, where the service names one. After a
  // failure the object is as it was, and the upload is aborted.
  ConnectionResult run();

 private:
  ConnectionResult upload_parts();
  ConnectionResult initiate_chunked_upload();
  ConnectionResult upload_chunk();
  ConnectionResult commit();
  ConnectionResult commit_chunked_upload();
  void abort_chunked_upload();
  static void wait_out(const ConnectionResult& busy, int times);
  bool is_complete() const;
  bool is_cancelled() const { return source_.cancel && *source_.cancel; }

  const Service service_;
  const S3Request target_;
  const UploadSource source_;
  std::string upload_id;
  std::vector<std::string> etags;  // of the stored parts, in order
  uint64_t offset = 0;             // where the next part starts
};
