/*
 * Turns a password into a text that carries its own salt and cost, and checks a password against
 * such a text. Hashing draws a fresh salt, derives and writes hex; checking splits the text and
 * derives again with the values found there. Both go through Derive, so the two sides use the same
 * function.
 */
#include "server/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "server/text_util.h"

namespace portlyn::server {
namespace {

constexpr std::string_view kScheme = "pbkdf2_sha256";
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;

std::string ToHex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

// Accepts lower-case digits only, as ToHex writes them: "3f" gives 3 * 16 + 15 = 63, while "3F" or
// an odd length fails. A failure midway leaves the bytes read so far in out.
bool FromHex(std::string_view text, std::vector<unsigned char>* out) {
  if (text.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

bool Derive(std::string_view password, const unsigned char* salt, std::size_t salt_len,
            int iterations, unsigned char* out, std::size_t out_len) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                           static_cast<int>(salt_len), iterations, EVP_sha256(),
                           static_cast<int>(out_len), out) == 1;
}

}  // namespace

std::string HashPassword(std::string_view password, int iterations) {
  if (iterations < 1) return {};
  unsigned char salt[kSaltBytes];
  unsigned char hash[kHashBytes];
  if (RAND_bytes(salt, kSaltBytes) != 1) return {};
  if (!Derive(password, salt, kSaltBytes, iterations, hash, kHashBytes)) return {};
  // With 120000 iterations this makes 13 + 6 + 32 + 64 characters and three separators, 118 in
  // all.
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + ToHex(salt, kSaltBytes) +
         "$" + ToHex(hash, kHashBytes);
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  auto parts = Split(stored, '$');
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  // The upper bound caps the work a stored text can ask for and keeps the later cast to int in
  // range.
  auto iterations = ParseStrictInt(parts[1], 1, 10'000'000);
  std::vector<unsigned char> salt;
  std::vector<unsigned char> expected;
  // An empty hash must fail here: comparing zero bytes reports equality, so every password would
  // match.
  if (!iterations || !FromHex(parts[2], &salt) || !FromHex(parts[3], &expected) ||
      expected.empty() || salt.empty()) {
    return false;
  }
  std::vector<unsigned char> actual(expected.size());
  if (!Derive(password, salt.data(), salt.size(), static_cast<int>(*iterations), actual.data(),
              actual.size())) {
    return false;
  }
  return CRYPTO_memcmp(actual.data(), expected.data(), expected.size()) == 0;
}

}  // namespace portlyn::server
