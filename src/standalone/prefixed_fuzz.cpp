// Fuzzes the child-output writer: whatever bytes the media server writes,
// every line passed on is "[name] " and one non-empty line of the chunk with
// a line feed, and together they hold every non-empty line of the chunk in
// order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "standalone/supervisor.h"

namespace {

class Collect final : public vekplane::commands::Writer {
 public:
  void Write(std::string_view chunk) override { lines.emplace_back(chunk); }
  std::vector<std::string> lines;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view chunk(reinterpret_cast<const char*>(data), size);
  Collect out;
  vekplane::standalone::prefixed p(&out, "mediamtx");
  p.Write(chunk);

  std::vector<std::string> want;
  size_t start = 0;
  while (start <= chunk.size()) {
    size_t nl = chunk.find('\n', start);
    std::string_view piece = chunk.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!piece.empty()) want.push_back("[mediamtx] " + std::string(piece) + "\n");
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (out.lines != want) std::abort();
  return 0;
}
