// The outcome of a back-end operation: a code and, where there is one, the entry it made.
#pragma once

#include <chrono>
#include <utility>

#include "core/repo_object.h"

enum ConnectionResultErrorCode {
  GENERIC_ERROR = 0,
  NETWORK_ERROR = 1,  // the server was not reached, or its answer never came
  CONFLICT = 2,
  CANCELLED = 3,
  NOT_FOUND = 4,
  RATE_LIMITED = 5,  // busy: the service asks for a pause, and judged nothing
  LISTING_FAILED = 6,
  FORBIDDEN = 7,
  SERVER_ERROR = 8,
  SUCCESS = 9,
};

// Stands in for the HTTP status of a transfer that could not be completed.
inline constexpr int STATUS_TRANSFER_FAILED = 600;

class ConnectionResult {
 public:
  ConnectionResult() = default;
  ConnectionResult(ConnectionResultErrorCode code) : code_(code) {}
  ConnectionResult(RepoObject ro) : ro_(std::move(ro)), code_(SUCCESS) {}
  explicit ConnectionResult(int http_status);

  bool success() const { return code_ == SUCCESS; }
  ConnectionResultErrorCode error_code() const { return code_; }
  const RepoObject& ro() const { return ro_; }
  bool should_retry() const { return code_ != CONFLICT && code_ != FORBIDDEN; }
  // The credentials were refused, which says nothing about the operation itself.
  bool unauthorized() const { return unauthorized_; }
  // For RATE_LIMITED: the pause that the service asked for; zero when it named none.
  std::chrono::seconds retry_after() const { return retry_after_; }

  void set_retry_after(std::chrono::seconds pause);

  void set_error_code(ConnectionResultErrorCode code) { code_ = code; }
  void set_ro(RepoObject ro) { *this = ConnectionResult(std::move(ro)); }

 private:
  RepoObject ro_;
  ConnectionResultErrorCode code_ = GENERIC_ERROR;
  bool unauthorized_ = false;
  std::chrono::seconds retry_after_{0};
};

// The longest pause asked for that is honoured: a longer one is more likely a mistake than a plan.
inline constexpr std::chrono::seconds LONGEST_RETRY_AFTER = std::chrono::minutes(10);

inline ConnectionResult ConnectionResultSuccess() { return SUCCESS; }
inline ConnectionResult ConnectionResultError(ConnectionResultErrorCode code = GENERIC_ERROR) {
  return code;
}
// The failure that a status stands for; never SUCCESS, whatever the status.
ConnectionResult ConnectionResultError(int http_status);

// What the sync queue waits out without counting a try: the server was not reached or is busy, or
// the account's credentials were refused. None of these says that the operation fails.
bool is_outage(const ConnectionResult& result);

// GENERIC_ERROR in place of any refusal. A failure that says nothing about the request stays.
ConnectionResult with_plain_refusal(const ConnectionResult& result);
