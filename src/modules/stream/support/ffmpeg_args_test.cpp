/*
 * Checks CheckFfmpegArgs against a table of input and output argument texts, each paired with the
 * message it must give, or none when the text passes. Every row uses the display name "x", so each
 * refusal reads "The x option ..." or "The x value ..." and names the first word refused.
 */
#include "modules/stream/support/ffmpeg_args.h"

#include <gtest/gtest.h>

#include <string>

namespace vekplane::modules::stream::support {
namespace {

// kIn checks a channel's source arguments and kOut a profile's encoder arguments; the same option
// can pass under one and fail under the other, as "-tune" and "-re" show.
constexpr auto kIn = FfmpegArgsKind::kInput;
constexpr auto kOut = FfmpegArgsKind::kOutput;

TEST(FfmpegArgsTest, ListedOptionsAndValues) {
  struct Case {
    FfmpegArgsKind kind;
    std::string args;
    std::optional<std::string> want;  // none: passes
  };
  // This refusal is shared by two rows; in "-f mpegts -y x.ts" the check stops at "-y" and never
  // reaches "x.ts".
  const std::string kY = "The x option \"-y\" is not allowed.";
  // The rows cover blanks and tabs trimmed and collapsed, demuxers outside the -f list, values
  // with a quote, a variable or a tilde, a missing value, and case: "-RE" and "MPEGTS" fail
  // because matching is exact.
  const Case cases[] = {
      {kIn, "", std::nullopt},
      {kIn, "-re", std::nullopt},
      {kIn, "-re -user_agent VLC", std::nullopt},
      {kIn, " -re\t\t-rtsp_transport  tcp ", std::nullopt},
      {kIn, "-f mpegts -probesize 5000000 -analyzeduration 2M -fflags +genpts+discardcorrupt", std::nullopt},
      {kIn, "-itsoffset -0.5 -timeout 5000000 -reconnect 1 -reconnect_delay_max 2", std::nullopt},
      {kIn, "-f mpegts -y x.ts", kY},
      {kIn, "-y", kY},
      {kIn, "-re x.ts", "The x option \"x.ts\" is not allowed."},
      {kIn, "-vf movie=x", "The x option \"-vf\" is not allowed."},
      {kIn, "-i file:x.ts", "The x option \"-i\" is not allowed."},
      {kIn, "-f lavfi", "The x value \"lavfi\" is not allowed."},
      {kIn, "-f concat", "The x value \"concat\" is not allowed."},
      {kIn, "-f MPEGTS", "The x value \"MPEGTS\" is not allowed."},
      {kIn, "-user_agent \"VLC\"", "The x value \"\"VLC\"\" is not allowed."},
      {kIn, "-user_agent $HOME", "The x value \"$HOME\" is not allowed."},
      {kIn, "-user_agent ~/x", "The x value \"~/x\" is not allowed."},
      {kIn, "-probesize", "The x option \"-probesize\" needs a value."},
      {kIn, "-tune zerolatency", "The x option \"-tune\" is not allowed."},
      {kIn, "-RE", "The x option \"-RE\" is not allowed."},
      {kOut, "-tune zerolatency", std::nullopt},
      {kOut, "-an -profile:v high -level 4.1 -g 50 -force_key_frames expr:gte(t,n_forced*2)",
       std::nullopt},
      {kOut, "-re", "The x option \"-re\" is not allowed."},
      {kOut, "-f mpegts", "The x option \"-f\" is not allowed."},
      {kOut, "-tune zerolatency out.ts", "The x option \"out.ts\" is not allowed."},
      {kOut, "-filter_complex [0]null", "The x option \"-filter_complex\" is not allowed."},
      {kOut, "-c:v libx264", "The x option \"-c:v\" is not allowed."},
  };
  // The text is streamed after a mismatch so that the failing row can be told apart.
  for (const Case& c : cases) EXPECT_EQ(CheckFfmpegArgs(c.kind, "x", c.args), c.want) << c.args;
}

}  // namespace
}  // namespace vekplane::modules::stream::support
