/*
 * Compresses and restores one payload chunk per call; both directions treat empty input as success
 * with empty output, and leave the output empty on failure.
 */
#include "server/zlib_chunk.h"

#include <zlib.h>

namespace portlyn::server {

bool DeflateChunk(std::string_view in, std::string* out) {
  out->clear();
  if (in.empty()) return true;
  uLongf bound = compressBound(static_cast<uLong>(in.size()));
  out->resize(bound);
  int rc = compress2(reinterpret_cast<Bytef*>(out->data()), &bound,
                     reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()),
                     Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) {
    out->clear();
    return false;
  }
  out->resize(bound);
  return true;
}

bool InflateChunk(std::string_view in, std::size_t max_out, std::string* out) {
  out->clear();
  if (in.empty()) return true;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  // The first step is four times the input, at least 4096 and at most max_out: 100 bytes start
  // with 4096, 10000 with 40000.
  std::size_t step = std::min<std::size_t>(std::max<std::size_t>(in.size() * 4, 4096), max_out);
  int rc = Z_OK;
  while (rc == Z_OK) {
    std::size_t used = out->size();
    if (used >= max_out) break;
    std::size_t grow = std::min(step, max_out - used);
    out->resize(used + grow);
    stream.next_out = reinterpret_cast<Bytef*>(out->data() + used);
    stream.avail_out = static_cast<uInt>(grow);
    rc = inflate(&stream, Z_NO_FLUSH);
    out->resize(used + grow - stream.avail_out);
    if (rc == Z_BUF_ERROR && stream.avail_out != 0) break;  // input ended early
    // With the output full this only means more room is needed, so the loop goes on with a doubled
    // step.
    if (rc == Z_BUF_ERROR) rc = Z_OK;
    step *= 2;
  }
  // Reaching max_out before the stream's end leaves rc at Z_OK, which fails here.
  bool ok = rc == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!ok) out->clear();
  return ok;
}

}  // namespace portlyn::server
