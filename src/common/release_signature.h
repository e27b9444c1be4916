// Release signatures: the operator's Ed25519 key pair that signs each client build
// the service hands out, and the check a client's updater makes before it installs
// one. The signature is detached: 64 raw bytes over the whole file. Keys are PEM
// (PKCS#8 private, SubjectPublicKeyInfo public). Free functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace portlyn::common {

inline constexpr std::size_t kReleaseSignatureSize = 64;

struct ReleaseKeyPair {
  std::string private_pem;
  std::string public_pem;
};

// A new key pair; nullopt when the library refuses.
std::optional<ReleaseKeyPair> MakeReleaseKeyPair();
// The signature of data under the private key; empty when the key is unusable.
std::string SignRelease(std::string_view private_pem, std::string_view data);
// True when signature is the key's signature of data.
bool VerifyRelease(std::string_view public_pem, std::string_view data, std::string_view signature);
// True when the text is a usable public key.
bool IsReleasePublicKey(std::string_view public_pem);

}  // namespace portlyn::common
