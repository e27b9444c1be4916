// The cipher of every encrypted message, public-key sealing, hashing, Base64 and
// the random source. Pure functions, any thread (the random source locks itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace portlyn::common {

// The outer layer's round constant unless the service is configured with another
// one; client and service must use the same.
inline constexpr std::uint32_t kOuterRoundConstant = 0x7F4A7C15;

// Bytes are carried in std::string.
struct TwoLayerCipher {
  // Empty when the key is shorter than 16 bytes; only its first 16 bytes count.
  static std::string Encrypt(std::string_view data, std::string_view key,
                             std::uint32_t outer_constant = kOuterRoundConstant);
  // Empty on any failure (wrong key or round constant, bad length, corrupt padding).
  static std::string Decrypt(std::string_view data, std::string_view key,
                             std::uint32_t outer_constant = kOuterRoundConstant);
  // n independent packs in one pass, side by side in the processor's SIMD lanes;
  // outs[i] is what Encrypt or Decrypt gives for pack i (with padding of its own).
  // EncryptMany is false, leaving outs undefined, when Encrypt would fail.
  static bool EncryptMany(const std::string_view* plains, std::size_t n, std::string_view key,
                          std::uint32_t outer_constant, std::string* outs);
  static void DecryptMany(const std::string_view* packs, std::size_t n, std::string_view key,
                          std::uint32_t outer_constant, std::string* outs);
  // How many packs one pass runs side by side here: split data into at least this
  // many packs to use them all.
  static std::size_t Lanes();
};
// How long the pieces of a chunk of len bytes are when it is cut into packs of at
// most max_piece bytes for TwoLayerCipher::EncryptMany: as many packs as it runs side
// by side, none under 4 KiB (each pack costs a header and padding), every piece but
// the last a multiple of 8 bytes so the lanes run in step. max_piece when no lanes
// are worth it.
std::size_t LanePieceSize(std::size_t len, std::size_t max_piece);
// A round constant as the settings write it: "0x" and hexadecimal digits, or
// decimal; nullopt for anything else, for 0 and for values over 32 bits.
std::optional<std::uint32_t> ParseRoundConstant(std::string_view text);
std::string RoundConstantText(std::uint32_t value);  // "0x7F4A7C15"

// One layer alone (16-round TEA or the outer 32-round layer) in the padded
// chained mode; exposed for interoperability tests.
std::string TeaEncrypt(std::string_view data, std::string_view key);
std::string TeaDecrypt(std::string_view data, std::string_view key);

// RSA PKCS#1 v1.5 in 117-byte chunks with the public key in pem (SubjectPublicKeyInfo,
// PKCS#1 "RSA PUBLIC KEY", or a bare Base64 body); Base64 of the blocks, or empty.
std::string SealWithPublicKey(std::string_view plain, std::string_view pem);
// The same for many seals with one key: the key is read once and keeps what the
// library derives from it on first use, so a seal costs the public-key operation
// alone. Safe to use from several threads at once.
class PublicKeySealer {
 public:
  explicit PublicKeySealer(std::string_view pem);
  ~PublicKeySealer();
  PublicKeySealer(const PublicKeySealer&) = delete;
  PublicKeySealer& operator=(const PublicKeySealer&) = delete;
  bool ok() const { return key_ != nullptr; }  // the key loaded
  std::string Seal(std::string_view plain) const;  // as SealWithPublicKey; empty on failure

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};
// The service side: Base64 of sealed blocks opened with a PEM private key; empty on failure.
std::string OpenWithPrivateKey(std::string_view sealed_base64, std::string_view private_pem);
// The same for many openings: the key is read once (reading a PEM key costs several
// times what opening one block does) and the decryption state is kept. One thread
// at a time; give each thread an opener of its own.
class PrivateKeyOpener {
 public:
  explicit PrivateKeyOpener(std::string_view private_pem);
  ~PrivateKeyOpener();
  PrivateKeyOpener(const PrivateKeyOpener&) = delete;
  PrivateKeyOpener& operator=(const PrivateKeyOpener&) = delete;
  bool ok() const { return key_size_ != 0; }  // the key loaded
  std::size_t key_size() const { return key_size_; }  // bytes per sealed block
  std::string Open(std::string_view sealed_base64);  // empty on failure

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::size_t key_size_ = 0;
};
// A new RSA key pair as PEM texts (SubjectPublicKeyInfo public, PKCS#8 private).
bool GenerateRsaKeyPair(int bits, std::string* public_pem, std::string* private_pem);

std::string Base64Encode(std::string_view bytes);
std::string Base64Decode(std::string_view text, bool trim = false);
std::string Md5Hex(std::string_view bytes);
// MD5 as hexadecimal text: of the UTF-8 bytes when utf8 is set, else of the GBK
// bytes; upper-case unless lower; only characters 9 to 24 when middle.
std::string Md5Text(std::string_view text, bool utf8, bool lower, bool middle);
std::string HexToBytes(std::string_view text);
std::string BytesToHex(std::string_view bytes);
// Cryptographically strong random bytes (OpenSSL RAND_bytes).
std::string SecureRandomBytes(std::size_t n);

// The process-wide random source: the linear congruential step computed in double
// precision, under its own lock.
int RandomInt(int lo, int hi);
std::string RandomText(int n);

}  // namespace portlyn::common
