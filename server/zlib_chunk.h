// One-shot zlib (RFC 1950) compression of a payload chunk, and decompression
// with a cap on the output so a small hostile pack cannot claim much memory.
// Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace portlyn::server {

bool DeflateChunk(std::string_view in, std::string* out);
// False for a stream that is not zlib, is truncated, has trailing bytes or would
// exceed max_out bytes.
bool InflateChunk(std::string_view in, std::size_t max_out, std::string* out);

}  // namespace portlyn::server
