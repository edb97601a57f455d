#include "core/hashes.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <stdexcept>

#include "core/text.h"

namespace hashes {
namespace {

void check(bool succeeded) {
  if (!succeeded) throw std::runtime_error("libcrypto could not compute a digest");
}

}  // namespace

Digest::Digest(const char* algorithm) : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  check(context_ && EVP_DigestInit(context_.get(), EVP_get_digestbyname(algorithm)));
}

void Digest::add(const void* bytes, size_t count) {
  check(EVP_DigestUpdate(context_.get(), bytes, count));
}

std::string Digest::raw() const {
  const decltype(context_) copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  check(copy && EVP_MD_CTX_copy(copy.get(), context_.get()) &&
        EVP_DigestFinal(copy.get(), digest, &length));
  return {digest, digest + length};
}

std::string Digest::getHash() const { return to_hex(raw()); }

void Digest::getHash(unsigned char* digest) const { std::ranges::copy(raw(), digest); }

std::string hmac(const char* algorithm, std::string_view data, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  check(HMAC(EVP_get_digestbyname(algorithm), key.empty() ? "" : key.data(),
             static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), digest, &length));
  return to_hex(std::string(digest, digest + length));
}

}  // namespace hashes
