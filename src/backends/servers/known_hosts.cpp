#include "backends/servers/known_hosts.h"

#include <fnmatch.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "core/connection.h"
#include "core/hashes.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/durable_file.h"
#include "platform/processes.h"

namespace {

// |1|salt|HMAC of the name, both in base64.
bool matches_hash(const std::string& field, const std::string& name) {
  constexpr size_t SALT_SIZE = 20;
  constexpr size_t ENCODED_SALT_SIZE = 28;
  const std::vector<std::string> parts = Connection::split(field, '|');
  if (parts.size() != 4 || parts[2].size() != ENCODED_SALT_SIZE) return false;

  char salt[ENCODED_SALT_SIZE] = {};
  EVP_DecodeBlock(reinterpret_cast<unsigned char*>(salt),
                  reinterpret_cast<const unsigned char*>(parts[2].data()), ENCODED_SALT_SIZE);
  return parts[3] == encode_base64(HexToBytes(hashes::hmac<hashes::SHA1>(name, {salt, SALT_SIZE})));
}

// A list of patterns with "*" and "?", in which "!" rules a name out.
bool matches_patterns(const std::string& field, const std::string& name) {
  bool matched = false;
  for (const std::string& pattern : Connection::split(to_lower(field), ',')) {
    const bool negated = pattern.starts_with('!');
    const std::string glob = ReplaceString(pattern.substr(negated ? 1 : 0), "[", "\\[");
    if (::fnmatch(glob.c_str(), name.c_str(), 0) != 0) continue;
    if (negated) return false;
    matched = true;
  }
  return matched;
}

// A key begins with the name of its type, after that name's length in four bytes.
std::string type_of(const std::string& key) {
  return key.size() < 4 ? "" : key.substr(4, static_cast<unsigned char>(key[3]));
}

}  // namespace

KnownHosts::KnownHosts(const std::string& host, const std::string& port,
                       const std::string& account_folder)
    : name_(to_lower(port == "22" ? host : concat("[", host, "]:", port))),
      account_file_(account_folder + "/known_hosts") {
  read(platform::home_folder() + "/.ssh/known_hosts");
  if (deciding_file_.empty()) read(account_file_);
}

void KnownHosts::read(const std::string& file) {
  std::ifstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string marker, hosts, type, key;
    if ((fields >> std::ws).peek() == '@') fields >> marker;
    if (!(fields >> hosts >> type >> key) || hosts.starts_with('#')) continue;
    if (!matches_hash(hosts, name_) && !matches_patterns(hosts, name_)) continue;

    if (marker == "@revoked") revoked_keys_.insert(key);
    if (!marker.empty()) continue;
    deciding_file_ = file;
    key_types_.insert(type);
    keys_.insert(key);
  }
}

std::string KnownHosts::check(const std::string& key) const {
  const std::string encoded = encode_base64(key);
  const std::string subject = "The host key of " + name_;
  if (revoked_keys_.contains(encoded)) return subject + " has been revoked";
  if (keys_.contains(encoded)) return "";
  if (!keys_.empty()) return subject + " has changed: it is not the one in " + deciding_file_;

  const std::string line = concat(name_, " ", type_of(key), " ", encoded, "\n");
  if (platform::append_durably(account_file_, line)) return "";
  return subject + " can't be recorded in " + account_file_;
}
