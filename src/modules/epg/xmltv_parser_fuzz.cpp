// Fuzzes the XMLTV reader over any bytes, as a plain file and wrapped in
// gzip: Prepare, Channels and Programmes must fail cleanly or give values
// that keep their promises (non-empty channel, stop after start, a
// non-empty trimmed title), and never leave libxml2 writing to stderr.
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/text.h"
#include "modules/epg/xmltv_parser.h"

using namespace vekplane;
using namespace vekplane::modules::epg;

namespace {

std::string* dir_path = nullptr;

void RemoveDir() {
  if (dir_path != nullptr) ::rmdir(dir_path->c_str());
}

// A folder of this process's own, removed at exit (each run removes its
// files).
const std::string& Dir() {
  if (dir_path == nullptr) {
    char tmpl[] = "/tmp/xmltv-fuzz-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    dir_path = new std::string(d);
    std::atexit(RemoveDir);
  }
  return *dir_path;
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void Run(const std::string& bytes, const std::string& name) {
  const std::string path = Dir() + "/" + name;
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ::unlink((path + ".xml").c_str());
  XmltvParser parser;
  parser.MaxDecompressed = 1 << 20;
  Result<std::string> xml = parser.Prepare(path);
  if (xml.ok()) {
    Result<XmltvChannels> channels = parser.Channels(*xml);
    if (channels.ok() && channels->IDs.size() != channels->Names.size()) std::abort();
    Error err = parser.Programmes(*xml, [](Programme p) {
      if (p.Channel.empty() || !(p.Stop > p.Start) || p.Title.empty()) std::abort();
      if (base::TrimSpace(p.Title).size() != p.Title.size()) std::abort();
      return Error();
    });
    (void)err;
  }
  ::unlink((path + ".xml").c_str());
  ::unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  Run(in, "plain");
  Run(Gzip(in), "gz");
  return 0;
}
