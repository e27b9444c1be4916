// The PROXY headers the client writes towards a local service, from arbitrary
// address texts and ports: version 1 stays one line of at most 107 bytes ending in
// CR LF, version 2 carries its signature and a length that matches; the option
// text reader takes any text. (The client writes these headers and never reads one.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/proxy_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace portlyn::engine;
  if (size < 5) return 0;
  const int version = 1 + (data[0] & 1);
  const ProxyTransport transport =
      (data[0] & 2) ? ProxyTransport::kDatagram : ProxyTransport::kStream;
  const std::uint16_t source_port = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  const std::uint16_t dest_port = static_cast<std::uint16_t>(data[3] << 8 | data[4]);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 5, size - 5);
  const std::size_t cut = rest.find('|');
  const std::string_view source = rest.substr(0, cut);
  const std::string_view dest = cut == std::string_view::npos ? "" : rest.substr(cut + 1);

  const std::string header =
      BuildProxyHeader(version, transport, source, source_port, dest, dest_port);
  if (version == 1) {
    if (header.size() < 8 || header.size() > 107 || header.compare(0, 6, "PROXY ") != 0 ||
        header.compare(header.size() - 2, 2, "\r\n") != 0 ||
        header.find('\n') != header.size() - 1) {
      std::abort();
    }
  } else {
    static const char kSignature[] = "\r\n\r\n\0\r\nQUIT\n";
    if (header.size() < 16 || std::memcmp(header.data(), kSignature, 12) != 0) std::abort();
    const std::size_t declared =
        static_cast<std::uint8_t>(header[14]) << 8 | static_cast<std::uint8_t>(header[15]);
    if (header.size() != 16 + declared) std::abort();
  }
  const int asked = ProxyVersionFromOptions(rest);
  if (asked < 0 || asked > 2) std::abort();
  return 0;
}
