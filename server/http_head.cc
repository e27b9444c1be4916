/*
 * Finds the host a request is meant for by scanning the bytes received so far, and builds the
 * short plain-text answers for refusals. No state is kept between calls, so the caller passes the
 * whole head from its start each time.
 */
#include "server/http_head.h"

#include "server/text_util.h"

namespace portlyn::server {

HeadState ReadHttpHost(std::string_view bytes, std::string* host) {
  auto end = bytes.find("\r\n\r\n");
  // Body bytes after the blank line do not count; a head of exactly kMaxHttpHead bytes still
  // passes.
  std::size_t head_length = end == std::string_view::npos ? bytes.size() : end;
  if (head_length > kMaxHttpHead) return HeadState::kTooLarge;
  if (end == std::string_view::npos) {
    // Anything that cannot start a request line is refused early.
    for (unsigned char c : bytes.substr(0, 16)) {
      // A TLS handshake, which opens with byte 0x16, is refused here instead of waiting for a
      // blank line.
      if (c < 0x20 && c != '\r' && c != '\n') return HeadState::kBad;
    }
    return HeadState::kNeedMore;
  }
  std::string_view head = bytes.substr(0, end);
  auto first_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, first_end);
  auto parts = Split(request_line, ' ');
  if (parts.size() != 3 || parts[0].empty() || !parts[2].starts_with("HTTP/")) {
    return HeadState::kBad;
  }
  host->clear();
  if (first_end == std::string_view::npos) return HeadState::kComplete;
  std::string_view rest = head.substr(first_end + 2);
  while (!rest.empty()) {
    auto line_end = rest.find("\r\n");
    std::string_view line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return HeadState::kBad;
    // The first Host line decides; lines after it are not looked at.
    if (!EqualsIgnoreCase(Trim(line.substr(0, colon)), "host")) continue;
    std::string_view value = Trim(line.substr(colon + 1));
    // An IPv6 literal keeps its brackets: "[::1]:8080" gives "[::1]". The port cut below would
    // turn a bare "[::1]" into "[:".
    if (!value.empty() && value.front() == '[') {
      auto close = value.find(']');
      if (close == std::string_view::npos) return HeadState::kBad;
      value = value.substr(0, close + 1);
    } else if (auto port = value.rfind(':'); port != std::string_view::npos) {
      value = value.substr(0, port);
    }
    // "Example.com.:8080" has lost its port here and ends as "example.com".
    std::string name = ToLowerAscii(value);
    while (!name.empty() && name.back() == '.') name.pop_back();
    *host = name;
    return HeadState::kComplete;
  }
  return HeadState::kComplete;
}

std::string HttpErrorResponse(int status, std::string_view reason, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  // Counted in bytes: "portlyn: too slow\n" gives 18.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace portlyn::server
