#include "platform/digest.hpp"

#include <new>

#include <openssl/evp.h>

namespace varnel::platform {

Sha256 sha256(std::string_view bytes) {
  Sha256 digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    // The one-shot digest fails only when OpenSSL cannot allocate its context.
    throw std::bad_alloc();
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto digest = sha256(bytes);
  std::string text;
  text.reserve(digest.size() * 2);
  for (auto byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

}  // namespace varnel::platform
