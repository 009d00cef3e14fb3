#include "support/logline.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace vekplane::support {

std::string FormatLogLine(std::time_t when, std::string_view text) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[64];  // room for any int the fields can hold
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = stamp;
  line += text;
  if (line.back() != '\n') line += '\n';
  return line;
}

void LogLine(std::string_view text) {
  const std::string line = FormatLogLine(
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()), text);
  // One write for the whole line; only a short write (a pipe that is nearly
  // full) continues with the rest.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace vekplane::support
