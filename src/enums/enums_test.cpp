/*
 * Pins the enum helpers to exact strings, including the fallback each one gives for values outside
 * its list. `Of` casts a raw integer to any of the enum types, so the tests can reach the
 * out-of-range values that a stored column might hold. Table-driven cases check a label, an
 * encoder or a name, and a decided flag together for each value.
 */
#include "enums/enums.h"

#include <gtest/gtest.h>

namespace vekplane::enums {
namespace {

// Casts without checking, so values such as 0, -1 or 9 that no enumerator names can be built.
template <class E>
E Of(int64_t v) {
  return static_cast<E>(v);
}

TEST(EnumsTest, LabelsWithOutOfRangeDefaults) {
  EXPECT_EQ(Label(SourceType::kPull), "Pull from URL");
  // Out-of-range values (0, 7 and -1) and 1 itself all fall back to the push label.
  for (int64_t v : {0, 1, 7, -1}) EXPECT_EQ(Label(Of<SourceType>(v)), "Push (RTMP / SRT / RTSP / WHIP)");
  EXPECT_EQ(Label(PullMode::kNative), "MediaMTX native");
  EXPECT_EQ(Label(PullMode::kFfmpeg), "FFmpeg relay");
  EXPECT_EQ(Label(Of<PullMode>(4)), "Auto");
  EXPECT_EQ(Label(ActiveSource::kBackup), "Backup");
  EXPECT_EQ(Label(Of<ActiveSource>(0)), "Primary");
  EXPECT_EQ(Label(EventLevel::kOK), "OK");
  EXPECT_EQ(Label(EventLevel::kWarn), "WARN");
  EXPECT_EQ(Label(EventLevel::kError), "ERROR");
  EXPECT_EQ(Label(Of<EventLevel>(5)), "INFO");
  EXPECT_EQ(Label(WatermarkPosition::kTopLeft), "Top left");
  EXPECT_EQ(Label(WatermarkPosition::kBottomRight), "Bottom right");
  EXPECT_EQ(Label(Of<WatermarkPosition>(9)), "Top right");
}

TEST(EnumsTest, CodecEncoders) {
  // Each row is a codec, its label and its encoder; the last row, 9, must behave like the default
  // H.264.
  const std::tuple<VideoCodec, std::string_view, std::string_view> video[] = {
      {VideoCodec::kCopy, "Copy (no transcode)", "copy"},
      {VideoCodec::kH264, "H.264 (libx264)", "libx264"},
      {VideoCodec::kH265, "H.265 (libx265)", "libx265"},
      {Of<VideoCodec>(9), "H.264 (libx264)", "libx264"},
  };
  for (const auto& [v, label, encoder] : video) {
    EXPECT_EQ(Label(v), label);
    EXPECT_EQ(FfmpegEncoder(v), encoder);
  }
  // Audio value 0 lies outside the list and must read as AAC in both the label and the encoder.
  const std::tuple<AudioCodec, std::string_view, std::string_view> audio[] = {
      {AudioCodec::kCopy, "Copy (no transcode)", "copy"},
      {AudioCodec::kAAC, "AAC", "aac"},
      {AudioCodec::kOpus, "Opus", "libopus"},
      {Of<AudioCodec>(0), "AAC", "aac"},
  };
  for (const auto& [v, label, encoder] : audio) {
    EXPECT_EQ(Label(v), label);
    EXPECT_EQ(FfmpegEncoder(v), encoder);
  }
}

TEST(EnumsTest, OverlayExpressions) {
  EXPECT_EQ(OverlayExpression(WatermarkPosition::kTopLeft, 24), "x=24:y=24");
  EXPECT_EQ(OverlayExpression(WatermarkPosition::kTopRight, 24), "x=W-w-24:y=24");
  EXPECT_EQ(OverlayExpression(WatermarkPosition::kBottomLeft, 24), "x=24:y=H-h-24");
  EXPECT_EQ(OverlayExpression(WatermarkPosition::kBottomRight, 24), "x=W-w-24:y=H-h-24");
  EXPECT_EQ(OverlayExpression(WatermarkPosition::kCenter, 40), "x=(W-w)/2:y=(H-h)/2");
  // A negative margin is clamped to zero before it is formatted.
  EXPECT_EQ(OverlayExpression(WatermarkPosition::kTopRight, -8), "x=W-w-0:y=0");
  // Value 0 falls to the default top-right position.
  EXPECT_EQ(OverlayExpression(Of<WatermarkPosition>(0), 10), "x=W-w-10:y=10");
}

TEST(EnumsTest, UpdateStatus) {
  // Each row is a raw value, its label, its name and whether it counts as decided. Values 0 and 6
  // show as pending but still count as decided, because IsDecided only tests for exactly 1.
  const std::tuple<int64_t, std::string_view, std::string_view, bool> cases[] = {
      {1, "Pending", "pending", false},
      {2, "Accepted \xC2\xB7 waiting for the updater", "accepted", true},
      {3, "Rejected", "rejected", true},
      {4, "Applied", "applied", true},
      {5, "Failed", "failed", true},
      {0, "Pending", "pending", true},
      {6, "Pending", "pending", true},
  };
  for (const auto& [v, label, name, decided] : cases) {
    UpdateStatus s = Of<UpdateStatus>(v);
    EXPECT_EQ(Label(s), label) << v;
    EXPECT_EQ(Name(s), name) << v;
    EXPECT_EQ(IsDecided(s), decided) << v;
  }
}

}  // namespace
}  // namespace vekplane::enums
