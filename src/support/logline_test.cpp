#include "support/logline.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>

namespace vekplane::support {
namespace {

TEST(LogLine, LocalDateTimeBlankTextNewline) {
  // Fixed to a zone with an offset, so that a UTC stamp would show.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "IST-5:30", 1);  // POSIX form: no zone database needed
  tzset();
  // 2026-03-01 18:30:05 UTC is 2026-03-02 00:00:05 at +05:30.
  EXPECT_EQ(FormatLogLine(1772389805, "panic: boom"), "2026/03/02 00:00:05 panic: boom\n");
  EXPECT_EQ(FormatLogLine(1772389805, "one\n"), "2026/03/02 00:00:05 one\n");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  ::testing::internal::CaptureStderr();
  LogLine("reset: x");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(RE2::FullMatch(err, R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} reset: x\n)")) << err;
}

}  // namespace
}  // namespace vekplane::support
