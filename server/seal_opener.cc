#include "server/seal_opener.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/crypto.h"

namespace portlyn::server {

namespace {

// Plain bytes per sealed block (PKCS#1 v1.5 with the 11 bytes of padding of a
// 1024-bit block; the sealing side cuts every value into such chunks).
constexpr std::size_t kPlainPerBlock = 117;

std::size_t KeySizeOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return 0;
  const int size = EVP_PKEY_get_size(key);
  EVP_PKEY_free(key);
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

}  // namespace

SealOpener::SealOpener(std::string private_pem, std::size_t max_waiting)
    : private_pem_(std::move(private_pem)),
      max_waiting_(max_waiting),
      key_size_(KeySizeOf(private_pem_)) {}

SealOpener::~SealOpener() { Stop(); }

void SealOpener::Stop() { thread_.Stop(); }

std::size_t SealOpener::MaxSealedText(std::size_t max_plain) const {
  const std::size_t blocks = (max_plain + kPlainPerBlock - 1) / kPlainPerBlock;
  return (blocks * key_size_ + 2) / 3 * 4;
}

bool SealOpener::Open(std::string sealed_base64, std::function<void(std::string)> done) {
  return thread_.TryPost(
      [this, sealed = std::move(sealed_base64), done = std::move(done)] {
        ++opened_;
        done(common::OpenWithPrivateKey(sealed, private_pem_));
      },
      max_waiting_);
}

}  // namespace portlyn::server
