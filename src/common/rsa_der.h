// Our own reading of an RSA public key from PEM/DER (the sealing's first path), kept
// apart so malformed keys are refused before any library sees them. Pure, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace portlyn::common {

// Big-endian magnitudes: the modulus without its sign byte, the exponent (1 to 4 bytes).
struct RsaPublicNumbers {
  std::string modulus;
  std::string exponent;
};

// The DER bytes between the begin and end marker lines of a PEM text, after every
// CR LF pair is removed; empty when the markers are missing.
std::string PemBodyToDer(std::string_view pem);

// A SubjectPublicKeyInfo or a bare RSAPublicKey. DER lengths in short form or in
// long form with one or two length bytes; anything else is refused.
std::optional<RsaPublicNumbers> ReadRsaPublicKeyDer(std::string_view der);

}  // namespace portlyn::common
