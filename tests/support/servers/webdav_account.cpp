#include "support/servers/webdav_account.h"

#include "core/log.h"
#include "support/certificate.h"

namespace fs = std::filesystem;

namespace {

// Its files are named from the server's home folder. One process serves every request, so that a
// signal ends them all at once.
constexpr char COMMON_SETTINGS[] = R"(
ServerName 127.0.0.1
PidFile pid
ErrorLog /dev/stderr
CustomLog requests "%m %U %>s"
User nobody
Group nogroup
DocumentRoot data
DavLockDB locks/dav
LimitRequestBody 0
MaxKeepAliveRequests 0
<Location />
  Dav On
  AuthName files
  AuthUserFile users
  Require valid-user
</Location>
)";

// As a proxy in front of a busy server does, while the file "busy" is there.
constexpr char BUSY_SETTINGS[] = R"(
RewriteEngine On
RewriteCond %{REQUEST_METHOD} ^(PUT|DELETE|MOVE|COPY|MKCOL|PROPPATCH|LOCK|UNLOCK)$
RewriteCond %{DOCUMENT_ROOT}/../busy -f
RewriteRule ^ - [R=503]
Header always set Retry-After 2 "expr=%{REQUEST_STATUS} == 503"
)";

std::string load_modules(std::initializer_list<const char*> names) {
  std::string lines;
  for (const char* name : names) {
    lines += concat("LoadModule ", name, "_module /usr/lib/apache2/modules/mod_", name, ".so\n");
  }
  return lines;
}

}  // namespace

WebDAVAccount::WebDAVAccount(Security security) : security_(security) {
  std::string settings = load_modules({"mpm_event", "authn_core", "authn_file", "authz_core",
                                       "authz_user", "dav", "dav_fs", "rewrite", "headers"});
  settings += concat("Listen 127.0.0.1:", port(), COMMON_SETTINGS, BUSY_SETTINGS);
  if (security == DIGEST) {
    write_file(home_ / "secret", concat(USER, ":files:", PASSWORD));
    const std::string hash = run_program({"md5sum", home_ / "secret"}).substr(0, 32);
    write_file(home_ / "users", concat(USER, ":files:", hash, "\n"));
    settings += load_modules({"auth_digest"}) + "<Location />\nAuthType Digest\n</Location>\n";
  } else {
    run_program({"htpasswd", "-bcs", home_ / "users", USER, PASSWORD});
    settings += load_modules({"auth_basic"}) + "<Location />\nAuthType Basic\n</Location>\n";
  }
  if (security == BASIC_OVER_TLS) {
    settings += concat(load_modules({"ssl"}), "SSLEngine on\nSSLCertificateFile ",
                       test_certificate().file, "\nSSLCertificateKeyFile ", test_certificate().key);
  }
  write_file(home_ / "httpd.conf", settings + "\n");
  fs::create_directory(home_ / "locks");
  fs::permissions(home_ / "locks", fs::perms::all);
  start({"/usr/sbin/apache2", "-d", home_.path(), "-f", home_ / "httpd.conf", "-X"});
}

Options WebDAVAccount::options() const {
  Options options = {{"type", "webdav"}, {"username", USER}};
  options["host"] = concat(security_ == BASIC_OVER_TLS ? "" : "http://", "127.0.0.1:", port());
  if (security_ == BASIC_OVER_TLS) options["caFile"] = test_certificate().file;
  return options;
}

// Apache takes an upload into a file that it hides from clients, and never clears up after a kill.
// Nor does it remove its pid file, which would keep it from starting again once another process
// has that number.
void WebDAVAccount::go_down() {
  FolderAccount::go_down();
  fs::remove(home_ / "pid");
  for (const auto& entry : fs::recursive_directory_iterator(data_folder())) {
    if (entry.path().filename().string().starts_with(".davfs.tmp")) fs::remove(entry);
  }
}

void WebDAVAccount::set_busy(bool busy) {
  if (busy) {
    write_file(home_ / "busy", "");
  } else {
    fs::remove(home_ / "busy");
  }
}

std::vector<std::string> WebDAVAccount::requests() const {
  return Connection::split(read_file(home_ / "requests"), '\n');
}
