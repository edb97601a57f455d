#include "core/connection_result.h"

#include <algorithm>

namespace {

ConnectionResultErrorCode code_of(int status) {
  switch (status) {
    case 403:
      return FORBIDDEN;
    case 404:
      return NOT_FOUND;
    case 409:
    case 412:
      return CONFLICT;
    // Busy, overloaded, or behind a gateway that is: the request was not judged.
    case 429:
    case 502:
    case 503:
    case 504:
      return RATE_LIMITED;
    case STATUS_TRANSFER_FAILED:
      return NETWORK_ERROR;
  }
  if (status < 299) return SUCCESS;
  return status >= 500 && status <= 599 ? SERVER_ERROR : GENERIC_ERROR;
}

}  // namespace

ConnectionResult::ConnectionResult(int http_status)
    : code_(code_of(http_status)), unauthorized_(http_status == 401) {}

void ConnectionResult::set_retry_after(std::chrono::seconds pause) {
  retry_after_ = std::clamp(pause, std::chrono::seconds(0), LONGEST_RETRY_AFTER);
}

ConnectionResult ConnectionResultError(int http_status) {
  ConnectionResult result(http_status);
  return result.success() ? GENERIC_ERROR : result;
}

bool is_outage(const ConnectionResult& result) {
  const ConnectionResultErrorCode code = result.error_code();
  return code == NETWORK_ERROR || code == RATE_LIMITED || result.unauthorized();
}

ConnectionResult with_plain_refusal(const ConnectionResult& result) {
  const bool kept = result.success() || is_outage(result) || result.error_code() == CANCELLED;
  return kept ? result : GENERIC_ERROR;
}
