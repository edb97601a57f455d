// A self-signed certificate for 127.0.0.1, made at the first call. The option "caFile" trusts it.
#pragma once

#include <string>

struct TestCertificate {
  std::string file;
  std::string key;
};

const TestCertificate& test_certificate();
