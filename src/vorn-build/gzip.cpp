/*
 * Compresses a byte string in memory: one deflate stream takes the input in pieces, and its output
 * buffer is appended to the result until zlib reports the stream's end.
 */
#include "vorn-build/gzip.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "vorn-base/error.hpp"

namespace vorn::build {

std::string gzip(std::string_view bytes) {
  z_stream z{};
  // windowBits 31: a gzip wrapper around a 32 KiB window.
  if (deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw Error("gzip: deflateInit2 failed");
  }
  // zlib keeps a pointer to this header, so it must stay alive across the deflate calls below.
  gz_header header{};
  header.os = 255;
  deflateSetHeader(&z, &header);
  std::string out;
  out.reserve(bytes.size() / 2 + 1024);
  std::vector<Bytef> buf(256 * 1024);
  std::size_t offset = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // zlib counts in 32-bit units: feed large inputs in pieces.
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - offset, 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
    z.avail_in = static_cast<uInt>(chunk);
    // Empty input is last at once, so Z_FINISH still produces a complete member.
    const bool last = offset + chunk == bytes.size();
    // A full output buffer may mean more is pending; spare room means the chunk is used up.
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&z);
        throw Error("gzip: deflate failed");
      }
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
    offset += chunk - z.avail_in;
  }
  deflateEnd(&z);
  return out;
}

}  // namespace vorn::build
