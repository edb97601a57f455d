// SHA-1, SHA-256 and HMAC, over libcrypto. Texts are lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

// In a namespace because libcrypto has functions of these two names.
namespace hashes {

class Digest {
 public:
  void add(const void* bytes, size_t count);
  // The digest of everything added so far; more may be added afterwards.
  std::string getHash() const;
  void getHash(unsigned char* digest) const;

 protected:
  explicit Digest(const char* algorithm);

 private:
  std::string raw() const;

  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> context_;
};

struct SHA1 : Digest {
  static constexpr char ALGORITHM[] = "SHA1";
  SHA1() : Digest(ALGORITHM) {}
};

struct SHA256 : Digest {
  static constexpr char ALGORITHM[] = "SHA256";
  SHA256() : Digest(ALGORITHM) {}
};

template <typename Hash>
std::string digest_of(std::string_view data) {
  Hash hash;
  hash.add(data.data(), data.size());
  return hash.getHash();
}

std::string hmac(const char* algorithm, std::string_view data, std::string_view key);

template <typename Hash>
std::string hmac(std::string_view data, std::string_view key) {
  return hmac(Hash::ALGORITHM, data, key);
}

}  // namespace hashes
