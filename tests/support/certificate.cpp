#include "support/certificate.h"

#include "support/child_process.h"

const TestCertificate& test_certificate() {
  static const TempFolder folder;
  static const TestCertificate certificate = [] {
    const TestCertificate made{folder / "certificate.pem", folder / "key.pem"};
    run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-out", made.file,
                 "-keyout", made.key});
    return made;
  }();
  return certificate;
}
