// Salted slow password hashes (PBKDF2-HMAC-SHA256) as self-describing texts
// "pbkdf2_sha256$iterations$salt_hex$hash_hex". Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace portlyn::server {

inline constexpr int kDefaultPasswordIterations = 120000;

// Empty on failure (it only fails when OpenSSL does).
std::string HashPassword(std::string_view password, int iterations = kDefaultPasswordIterations);
// Constant-time comparison; false for any malformed stored text.
bool VerifyPassword(std::string_view password, std::string_view stored);

}  // namespace portlyn::server
