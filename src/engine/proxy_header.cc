/*
 * Builds the bytes that go to the local service ahead of a visitor's own data, as one string. Both
 * addresses are first parsed into raw network-order bytes, and a mixed pair is brought to IPv6
 * before either version is written. Version 1 then prints the addresses back as text, while
 * version 2 copies the raw bytes behind a signature, a family byte and a length. No state is kept
 * between calls.
 */
#include "engine/proxy_header.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace portlyn::engine {
namespace {

constexpr std::array<std::uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // 4 used for IPv4
};

// Tries IPv4 before IPv6. When it returns false, BuildProxyHeader uses neither address.
bool ParseAddress(std::string_view text, Address* out) {
  std::string s(text);
  // A zone ("fe80::1%eth0") has no place in the header.
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  if (inet_pton(AF_INET, s.c_str(), out->bytes.data()) == 1) {
    out->v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out->bytes.data()) == 1) {
    out->v6 = true;
    return true;
  }
  return false;
}

Address MapToV6(const Address& a) {
  if (a.v6) return a;
  Address m;
  m.v6 = true;
  m.bytes.fill(0);
  m.bytes[10] = 0xFF;
  m.bytes[11] = 0xFF;
  std::memcpy(m.bytes.data() + 12, a.bytes.data(), 4);
  return m;
}

std::string AddressText(const Address& a) {
  // Zeroed, so a failed conversion reads as an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  return buf;
}

// High byte first whatever the host's byte order: 8080 (0x1F90) goes out as 1F 90.
void PutPort(std::string* out, std::uint16_t port) {
  out->push_back(static_cast<char>(port >> 8));
  out->push_back(static_cast<char>(port & 0xFF));
}

}  // namespace

std::string BuildProxyHeader(int version, ProxyTransport transport, std::string_view source_ip,
                             std::uint16_t source_port, std::string_view dest_ip,
                             std::uint16_t dest_port) {
  if (version != 1 && version != 2) return {};
  Address src, dst;
  bool known = ParseAddress(source_ip, &src) && ParseAddress(dest_ip, &dst);
  if (known && src.v6 != dst.v6) {
    src = MapToV6(src);
    dst = MapToV6(dst);
  }
  bool datagram = transport == ProxyTransport::kDatagram;
  if (version == 1) {
    if (!known) return "PROXY UNKNOWN\r\n";
    std::string word = datagram ? "UDP" : "TCP";
    return "PROXY " + word + (src.v6 ? "6 " : "4 ") + AddressText(src) + " " + AddressText(dst) +
           " " + std::to_string(source_port) + " " + std::to_string(dest_port) + "\r\n";
  }
  // The size is passed because the signature contains a zero byte, which would end a C string
  // early.
  std::string out(reinterpret_cast<const char*>(kSignature.data()), kSignature.size());
  if (!known) {
    // LOCAL command, unspecified family, no addresses: the receiver keeps the
    // connection's own addresses.
    out.push_back(static_cast<char>(0x20));
    out.push_back(static_cast<char>(0x00));
    out.push_back(0);
    out.push_back(0);
    return out;
  }
  out.push_back(static_cast<char>(0x21));  // version 2, PROXY
  std::uint8_t family = src.v6 ? 0x20 : 0x10;
  out.push_back(static_cast<char>(family | (datagram ? 0x02 : 0x01)));
  std::size_t addr_len = src.v6 ? 16 : 4;
  // Counts the bytes after this field, two addresses and two ports: 12 for IPv4, 36 for IPv6.
  PutPort(&out, static_cast<std::uint16_t>(addr_len * 2 + 4));
  out.append(reinterpret_cast<const char*>(src.bytes.data()), addr_len);
  out.append(reinterpret_cast<const char*>(dst.bytes.data()), addr_len);
  PutPort(&out, source_port);
  PutPort(&out, dest_port);
  return out;
}

int ProxyVersionFromOptions(std::string_view option_text) {
  if (option_text.find("-pp=2") != std::string_view::npos) return 2;
  if (option_text.find("-pp=1") != std::string_view::npos) return 1;
  return 0;
}

}  // namespace portlyn::engine
