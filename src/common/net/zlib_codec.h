// Whole-buffer zlib-format (RFC 1950) compression of packs and capped decompression.
// A buffer whose sample does not shrink is written as stored deflate blocks at memory
// speed; anything else is compressed at kPackLevel. The compressor and decompressor
// states are kept in a small shared cache, so no call allocates one. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace portlyn::net {

// The compression level of packs: the fastest level whose ratio on text stays within
// a few percent of the classic default level (bench/compress_bench measures them).
inline constexpr int kPackLevel = 3;

// At most the size any zlib stream of len bytes takes (the classic bound).
std::size_t GuessCompressBound(std::size_t len);
// Compresses in to one zlib stream; false only when memory runs out.
bool Compress(std::string_view in, std::string* out);
// Compresses at the given level (0 = stored blocks, 1..12) without the sampling.
bool CompressAtLevel(std::string_view in, int level, std::string* out);
// Grows the output as needed; false for anything but one whole zlib stream or an
// output over 64 MiB.
bool Uncompress(std::string_view in, std::string* out);
// The same with the output capped at max_out bytes; *over_limit (when given) tells
// a stream that would have produced more from one that is invalid. No more than
// max_out bytes are ever set aside or written.
bool Uncompress(std::string_view in, std::string* out, std::size_t max_out, bool* over_limit);

}  // namespace portlyn::net
