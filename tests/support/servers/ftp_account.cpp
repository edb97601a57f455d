#include "support/servers/ftp_account.h"

#include "core/log.h"
#include "support/certificate.h"

namespace {

constexpr char VSFTPD_SETTINGS[] = R"(listen=YES
listen_address=127.0.0.1
run_as_launching_user=YES
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
anonymous_enable=YES
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_world_readable_only=NO
max_clients=0
max_per_ip=0
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
)";

constexpr char OPENSSL_SETTINGS[] = R"(openssl_conf = top
[top]
ssl_conf = ssl
[ssl]
system_default = protocols
[protocols]
MinProtocol = )";

}  // namespace

FTPAccount::FTPAccount(int64_t bytes_per_second, Rename rename) {
  start({"/usr/bin/python3", "-X", "utf8", SUPPORT_FOLDER "/servers/ftp_server.py",
         std::to_string(port()), data_folder(), USER, PASSWORD, home_ / "commands", home_ / "busy",
         std::to_string(bytes_per_second), rename == RENAMES_OVER_FILES ? "1" : "0"});
}

Options FTPAccount::options() const {
  return {{"type", "ftp"}, {"host", concat("127.0.0.1:", port())}, {"username", USER}};
}

FTPSAccount::FTPSAccount(Tls tls) {
  const bool resumed = tls == RESUMED_SESSIONS;
  write_file(home_ / "openssl.conf", concat(OPENSSL_SETTINGS, resumed ? "TLSv1.2\n" : "TLSv1.3\n"));
  write_file(home_ / "vsftpd.conf",
             concat(VSFTPD_SETTINGS, "listen_port=", port(), "\nanon_root=", data_folder(),
                    "\nrsa_cert_file=", test_certificate().file, "\nrsa_private_key_file=",
                    test_certificate().key, "\nrequire_ssl_reuse=", resumed ? "YES\n" : "NO\n"));
  start(
      {"env", "OPENSSL_CONF=" + home_ / "openssl.conf", "/usr/sbin/vsftpd", home_ / "vsftpd.conf"});
}

Options FTPSAccount::options() const {
  return {{"type", "ftp"},
          {"host", concat("127.0.0.1:", port())},
          {"username", "anonymous"},
          {"authentication", "ENC_REQ"},
          {"caFile", test_certificate().file}};
}
