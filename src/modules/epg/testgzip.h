/*
 * Builds gzip test input with zlib and moves bytes between strings and binary files, so tests can
 * hand the parser compressed or plain guides and read back what it wrote.
 */
#ifndef VEKPLANE_MODULES_EPG_TESTGZIP_H_
#define VEKPLANE_MODULES_EPG_TESTGZIP_H_

// Test helper (header-only): one gzip member holding `data`, and files
// written in one call.

#include <zlib.h>

#include <fstream>
#include <string>
#include <string_view>

namespace vekplane::modules::epg::testgzip {

inline std::string Gzip(std::string_view data) {
  z_stream z{};
  // Window bits 15 + 16 make deflate write a gzip header and trailer, not a zlib one, so the
  // output starts with the gzip signature.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus slack lets the single Z_FINISH call emit the whole member.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Keeps only the bytes deflate actually produced.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace vekplane::modules::epg::testgzip

#endif  // VEKPLANE_MODULES_EPG_TESTGZIP_H_
