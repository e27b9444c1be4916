// Public-key sealing of short secrets (RSA PKCS#1 v1.5 in 117-byte chunks), its
// opening on the service side, and key-pair generation. The key text is first read
// by our own DER reader; OpenSSL's PEM readers are the fallback.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>

#include "common/crypto.h"
#include "common/rsa_der.h"

namespace portlyn::common {
namespace {

constexpr std::size_t kChunkBytes = 117;
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kPublicBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPublicEnd = "-----END PUBLIC KEY-----";
constexpr std::string_view kRsaPublicEnd = "-----END RSA PUBLIC KEY-----";
constexpr std::string_view kMarkerDashes = "-----";

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Keys never carry a pass phrase here; refusing one keeps the PEM readers from
// prompting on a terminal when a text claims to be encrypted.
int NoPassword(char*, int, int, void*) { return 0; }

// OpenSSL keeps failures in a per-thread queue; a refused key must not leave
// entries behind for unrelated code on the same thread.
struct ErrorQueueGuard {
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

Owned<BIO> MemoryBio(std::string_view text) {
  // A negative length would make OpenSSL measure the text up to a NUL byte.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// ---- our own DER reading ----

class DerReader {
 public:
  explicit DerReader(std::string_view bytes) : bytes_(bytes) {}

  bool AtEnd() const { return pos_ >= bytes_.size(); }
  int PeekTag() const { return AtEnd() ? -1 : static_cast<unsigned char>(bytes_[pos_]); }

  // Reads one element with the given tag and hands back its content.
  bool Read(unsigned char tag, std::string_view* content) {
    if (PeekTag() != tag) return false;
    ++pos_;
    std::size_t len = 0;
    if (!ReadLength(&len) || len > bytes_.size() - pos_) return false;
    *content = bytes_.substr(pos_, len);
    pos_ += len;
    return true;
  }

 private:
  bool ReadLength(std::size_t* len) {
    if (AtEnd()) return false;
    const unsigned char first = Byte();
    if (first < 0x80) {
      *len = first;
      return true;
    }
    // 0x80 would be an indefinite length, which DER does not allow.
    const std::size_t count = first == 0x81 ? 1 : first == 0x82 ? 2 : 0;
    if (count == 0 || bytes_.size() - pos_ < count) return false;
    *len = 0;
    for (std::size_t i = 0; i < count; ++i) *len = (*len << 8) | Byte();
    return true;
  }

  unsigned char Byte() { return static_cast<unsigned char>(bytes_[pos_++]); }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;

std::optional<RsaPublicNumbers> ReadRsaPublicKeySequence(std::string_view content) {
  DerReader r(content);
  std::string_view modulus, exponent;
  if (!r.Read(kInteger, &modulus) || !r.Read(kInteger, &exponent)) return std::nullopt;
  if (!modulus.empty() && modulus.front() == '\0') modulus.remove_prefix(1);
  while (!exponent.empty() && exponent.front() == '\0') exponent.remove_prefix(1);
  // The exponent travels as a 32-bit number.
  if (modulus.empty() || exponent.empty() || exponent.size() > 4) return std::nullopt;
  return RsaPublicNumbers{std::string(modulus), std::string(exponent)};
}

// ---- OpenSSL keys and RSA operations ----

Owned<EVP_PKEY> KeyFromNumbers(const RsaPublicNumbers& numbers) {
  const auto* m = reinterpret_cast<const unsigned char*>(numbers.modulus.data());
  const auto* e = reinterpret_cast<const unsigned char*>(numbers.exponent.data());
  Owned<BIGNUM> n(BN_bin2bn(m, static_cast<int>(numbers.modulus.size()), nullptr));
  Owned<BIGNUM> exp(BN_bin2bn(e, static_cast<int>(numbers.exponent.size()), nullptr));
  Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  if (!n || !exp || !build ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exp.get())) {
    return nullptr;
  }
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return nullptr;
  }
  return Owned<EVP_PKEY>(key);
}

// A context set up for PKCS#1 v1.5 encryption with key, or null.
Owned<EVP_PKEY_CTX> EncryptContext(EVP_PKEY* key) {
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return nullptr;
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return nullptr;
  }
  return ctx;
}

// Each 117-byte chunk (at least one, even for empty plain text) becomes one block
// of key_size bytes.
std::string EncryptChunks(EVP_PKEY_CTX* ctx, int key_size, std::string_view plain) {
  if (ctx == nullptr || key_size <= 0) return {};
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  std::string out;
  std::size_t off = 0;
  do {
    const std::size_t chunk = std::min(kChunkBytes, plain.size() - off);
    const std::size_t block_at = out.size();
    out.resize(block_at + static_cast<std::size_t>(key_size));
    std::size_t written = static_cast<std::size_t>(key_size);
    if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()) + block_at, &written,
                         in + off, chunk) <= 0) {
      return {};
    }
    out.resize(block_at + written);
    off += chunk;
  } while (off < plain.size());
  return out;
}

Owned<EVP_PKEY> KeyOwnReading(std::string_view pem) {
  const auto numbers = ReadRsaPublicKeyDer(PemBodyToDer(pem));
  return numbers ? KeyFromNumbers(*numbers) : nullptr;
}

Owned<EVP_PKEY> ReadPemPublicKey(std::string_view pem) {
  Owned<BIO> bio = MemoryBio(pem);
  if (!bio) return nullptr;
  if (pem.find(kPublicEnd) != std::string_view::npos) {
    return Owned<EVP_PKEY>(PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassword, nullptr));
  }
  if (pem.find(kRsaPublicEnd) != std::string_view::npos) {
    unsigned char* der = nullptr;
    long der_len = 0;
    if (PEM_bytes_read_bio(&der, &der_len, nullptr, PEM_STRING_RSA_PUBLIC, bio.get(), NoPassword,
                           nullptr) != 1) {
      return nullptr;
    }
    Owned<unsigned char> owned_der(der);
    const unsigned char* p = der;
    return Owned<EVP_PKEY>(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, der_len));
  }
  return nullptr;
}

std::string PemFromBio(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

}  // namespace

std::string PemBodyToDer(std::string_view pem) {
  std::string text;
  text.reserve(pem.size());
  for (std::size_t i = 0; i < pem.size(); ++i) {
    if (pem[i] == '\r' && i + 1 < pem.size() && pem[i + 1] == '\n') {
      ++i;
      continue;
    }
    text.push_back(pem[i]);
  }
  const std::size_t begin = text.find(kMarkerDashes);
  if (begin == std::string::npos) return {};
  const std::size_t begin_close = text.find(kMarkerDashes, begin + kMarkerDashes.size());
  if (begin_close == std::string::npos) return {};
  const std::size_t body = begin_close + kMarkerDashes.size();
  const std::size_t end = text.find(kMarkerDashes, body);
  if (end == std::string::npos) return {};
  return Base64Decode(std::string_view(text).substr(body, end - body));
}

std::optional<RsaPublicNumbers> ReadRsaPublicKeyDer(std::string_view der) {
  DerReader outer(der);
  std::string_view content;
  if (!outer.Read(kSequence, &content)) return std::nullopt;
  DerReader r(content);
  if (r.PeekTag() == kInteger) return ReadRsaPublicKeySequence(content);
  std::string_view algorithm, bits, key;
  if (!r.Read(kSequence, &algorithm) || !r.Read(kBitString, &bits) || bits.empty()) {
    return std::nullopt;
  }
  bits.remove_prefix(1);  // the count of unused bits
  DerReader inner(bits);
  if (!inner.Read(kSequence, &key)) return std::nullopt;
  return ReadRsaPublicKeySequence(key);
}

struct PublicKeySealer::Key {
  Owned<EVP_PKEY> key;
  int size = 0;  // bytes per sealed block
  std::uint64_t id = 0;  // tells the sealers apart in the threads' contexts
};

namespace {

std::atomic<std::uint64_t> next_sealer_id{1};

// A thread's encryption context of the sealer it used last: setting one up costs
// about what the encryption does. It holds its own reference to the key.
struct ThreadEncryptContext {
  std::uint64_t sealer = 0;
  Owned<EVP_PKEY_CTX> ctx;
};
thread_local ThreadEncryptContext thread_encrypt_context;

}  // namespace

PublicKeySealer::PublicKeySealer(std::string_view pem) {
  const ErrorQueueGuard clear_errors;
  std::string text(pem);
  if (!text.ends_with(kCrLf)) text += kCrLf;
  if (text.find("BEGIN") == std::string::npos) {
    text = std::string(kPublicBegin) + std::string(kCrLf) + text + std::string(kPublicEnd);
  }
  // The own reading takes keys the library's PEM reader refuses; either way the key
  // must be one RSA can encrypt with.
  auto usable = [](EVP_PKEY* key) {
    return key != nullptr && EncryptContext(key) && EVP_PKEY_get_size(key) > 0;
  };
  Owned<EVP_PKEY> key = KeyOwnReading(text);
  if (!usable(key.get())) {
    key = ReadPemPublicKey(text);
    if (!usable(key.get())) return;
  }
  key_ = std::make_unique<Key>();
  key_->size = EVP_PKEY_get_size(key.get());
  key_->key = std::move(key);
  key_->id = next_sealer_id.fetch_add(1);
}

PublicKeySealer::~PublicKeySealer() = default;

std::string PublicKeySealer::Seal(std::string_view plain) const {
  if (!ok()) return {};
  const ErrorQueueGuard clear_errors;
  ThreadEncryptContext& mine = thread_encrypt_context;
  if (mine.sealer != key_->id || !mine.ctx) {
    mine.ctx = EncryptContext(key_->key.get());
    mine.sealer = mine.ctx ? key_->id : 0;
  }
  return Base64Encode(EncryptChunks(mine.ctx.get(), key_->size, plain));
}

std::string SealWithPublicKey(std::string_view plain, std::string_view pem) {
  return PublicKeySealer(pem).Seal(plain);
}

std::string OpenWithPrivateKey(std::string_view sealed_base64, std::string_view private_pem) {
  PrivateKeyOpener opener(private_pem);
  return opener.Open(sealed_base64);
}

struct PrivateKeyOpener::State {
  Owned<EVP_PKEY> key;
  Owned<EVP_PKEY_CTX> ctx;  // set up for PKCS#1 v1.5 decryption
};

PrivateKeyOpener::PrivateKeyOpener(std::string_view private_pem) {
  const ErrorQueueGuard clear_errors;
  Owned<BIO> bio = MemoryBio(private_pem);
  if (!bio) return;
  auto state = std::make_unique<State>();
  state->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
  if (!state->key || !EVP_PKEY_is_a(state->key.get(), "RSA")) return;
  const int size = EVP_PKEY_get_size(state->key.get());
  state->ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, state->key.get(), nullptr));
  if (size <= 0 || !state->ctx || EVP_PKEY_decrypt_init(state->ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(state->ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return;
  }
  state_ = std::move(state);
  key_size_ = static_cast<std::size_t>(size);
}

PrivateKeyOpener::~PrivateKeyOpener() = default;

std::string PrivateKeyOpener::Open(std::string_view sealed_base64) {
  if (!ok()) return {};
  const ErrorQueueGuard clear_errors;
  const std::string sealed = Base64Decode(sealed_base64);
  if (sealed.empty() || sealed.size() % key_size_ != 0) return {};
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain;
  for (std::size_t off = 0; off < sealed.size(); off += key_size_) {
    const std::size_t at = plain.size();
    std::size_t written = key_size_;
    plain.resize(at + written);
    if (EVP_PKEY_decrypt(state_->ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + at,
                         &written, in + off, key_size_) <= 0) {
      return {};
    }
    plain.resize(at + written);
  }
  return plain;
}

bool GenerateRsaKeyPair(int bits, std::string* public_pem, std::string* private_pem) {
  const ErrorQueueGuard clear_errors;
  if (public_pem == nullptr || private_pem == nullptr || bits < 512 || bits > 16384) return false;
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
  Owned<BIO> pub(BIO_new(BIO_s_mem()));
  Owned<BIO> priv(BIO_new(BIO_s_mem()));
  if (!key || !pub || !priv || PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1 ||
      PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return false;
  }
  *public_pem = PemFromBio(pub.get());
  *private_pem = PemFromBio(priv.get());
  return !public_pem->empty() && !private_pem->empty();
}

}  // namespace portlyn::common
