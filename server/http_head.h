// Reading the routing key of an HTTP visitor: the Host header of the first
// request head. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace portlyn::server {

inline constexpr std::size_t kMaxHttpHead = 16384;

enum class HeadState { kNeedMore, kComplete, kBad, kTooLarge };

// Looks at the bytes received so far. On kComplete, *host is the Host header's
// name part, lower-cased, without port (empty when the request has no Host).
HeadState ReadHttpHost(std::string_view bytes, std::string* host);

// A complete small response that closes the connection.
std::string HttpErrorResponse(int status, std::string_view reason, std::string_view body);

}  // namespace portlyn::server
