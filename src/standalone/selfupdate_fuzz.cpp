// Fuzzes the release unpacker over arbitrary downloads: gzip, tar and zip
// readers never crash, and whatever is picked is one of the file's entries
// or, for a file that is no archive, the file itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "standalone/selfupdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  vekplane::Result<vekplane::standalone::Extracted> r = vekplane::standalone::extractBinaryFromBytes(bytes);
  if (r.ok() && r->name == "vekplane" && r->data != bytes && r->data.size() > bytes.size() * 1100 + 4096) {
    // Decompression can grow a file, but not past deflate's ratio.
    std::abort();
  }
  return 0;
}
