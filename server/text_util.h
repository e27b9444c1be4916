// Small text and time helpers of the service: strict number parsing, trimming,
// host:port splitting, version comparison, secure random tokens and clock texts.
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portlyn::server {

// Decimal digits only (no sign, no blanks), within [lo, hi]; nullopt otherwise.
std::optional<std::int64_t> ParseStrictInt(std::string_view text, std::int64_t lo, std::int64_t hi);
std::string_view Trim(std::string_view text);
std::string ToLowerAscii(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view text, char separator);

// "host:port" or "[v6]:port" -> host and port; false when malformed.
bool SplitHostPort(std::string_view text, std::string* host, std::uint16_t* port);

// Compares dotted version texts numerically ("1.10" > "1.9"); missing parts are 0.
int CompareVersions(std::string_view a, std::string_view b);

// n characters from [0-9A-Za-z] drawn from the cryptographic random source.
std::string SecureToken(std::size_t n);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);

// Local time as "yyyy-MM-dd hh:mm:ss".
std::string NowDateTimeText();
// Seconds since 1970 (wall clock) and milliseconds of a monotonic clock.
std::int64_t NowEpochSeconds();
std::int64_t NowSteadyMs();

// A remote address as the service shows and compares it: an IPv4 address
// mapped into IPv6 ("::ffff:1.2.3.4") becomes the plain IPv4 text.
std::string NormaliseAddress(std::string address);

// A short region text for a visitor address (no geographic database is used):
// "本机" for loopback, "局域网" for private ranges, "未知" otherwise.
std::string LocationOfAddress(std::string_view ip);

}  // namespace portlyn::server
