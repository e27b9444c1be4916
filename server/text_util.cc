/*
 * Turns text into checked values and supplies tokens, digests and clock readings. ParseStrictInt
 * is the base: SplitHostPort, CompareVersions and LocationOfAddress cut their input into pieces
 * and let it judge the numbers, so signs and overlong digits are refused in one place. No state is
 * kept between calls, and malformed text yields a value (nullopt, false, a zero part or a default
 * text).
 */
#include "server/text_util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace portlyn::server {

std::optional<std::int64_t> ParseStrictInt(std::string_view text, std::int64_t lo,
                                           std::int64_t hi) {
  // Eighteen digits stay below 10^18, so value cannot overflow an int64 (about 9.2 * 10^18);
  // leading zeros count towards the 18.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < lo || value > hi) return std::nullopt;
  return value;
}

// The result views the caller's characters, so it must not outlive them.
std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

// Gives one part more than there are separators: "a..b" split at '.' is "a", "", "b", and empty
// text is one empty part.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool SplitHostPort(std::string_view text, std::string* host, std::uint16_t* port) {
  text = Trim(text);
  std::string_view h;
  std::string_view p;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // For "[::1]:80" close is 4, so the host is the 3 characters from 1 and the port text starts
    // at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    // A second colon means an IPv6 address without brackets, where "::1:80" could be all address.
    if (h.find(':') != std::string_view::npos) return false;
  }
  auto value = ParseStrictInt(p, 0, 65535);
  // The outputs are written only past this check, so a false return leaves them alone; port 0
  // passes.
  if (h.empty() || !value) return false;
  *host = std::string(h);
  *port = static_cast<std::uint16_t>(*value);
  return true;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = Split(a, '.');
  auto pb = Split(b, '.');
  std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A part that is not a number up to 10^9 counts as 0, so "1.x" equals "1.0".
    std::int64_t va = i < pa.size() ? ParseStrictInt(Trim(pa[i]), 0, 1'000'000'000).value_or(0) : 0;
    std::int64_t vb = i < pb.size() ? ParseStrictInt(Trim(pb[i]), 0, 1'000'000'000).value_or(0) : 0;
    if (va != vb) return va < vb ? -1 : 1;
  }
  return 0;
}

std::string SecureToken(std::size_t n) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  out.reserve(n);
  unsigned char buffer[64];
  while (out.size() < n) {
    // A failed draw is repeated, so no character comes from a buffer that was not filled.
    if (RAND_bytes(buffer, sizeof buffer) != 1) continue;
    for (unsigned char b : buffer) {
      // 248 = 62 * 4: rejecting the rest keeps every character equally likely.
      if (b >= 248) continue;
      out.push_back(kAlphabet[b % 62]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string NowDateTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::int64_t NowEpochSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The clock's zero point is arbitrary, so only differences between two readings mean anything.
std::int64_t NowSteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string NormaliseAddress(std::string address) {
  // The dot test leaves the hexadecimal form, such as "::ffff:102:304", as it is.
  if (address.starts_with("::ffff:") && address.find('.') != std::string::npos) {
    address.erase(0, 7);
  }
  return address;
}

std::string LocationOfAddress(std::string_view ip) {
  if (ip == "::1" || ip.starts_with("127.")) return "本机";
  auto parts = Split(ip, '.');
  if (parts.size() == 4) {
    // A part that is no number from 0 to 255 becomes -1, which lies in none of the ranges below.
    auto a = ParseStrictInt(parts[0], 0, 255).value_or(-1);
    auto b = ParseStrictInt(parts[1], 0, 255).value_or(-1);
    if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
        (a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254)) {
      return "局域网";
    }
  }
  if (ip.starts_with("fc") || ip.starts_with("fd") || ip.starts_with("fe80")) return "局域网";
  return "未知";
}

}  // namespace portlyn::server
