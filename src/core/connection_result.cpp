#include "core/connection_result.h"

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
    case 429:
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
