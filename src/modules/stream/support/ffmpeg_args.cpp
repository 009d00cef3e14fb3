/*
 * Checks operator-supplied ffmpeg arguments against allow-lists, either for the input side or for
 * an output, and registers the check as two validation rules. The text is split into words on
 * blanks and tabs. Each word must be an allowed bare flag, or an allowed option followed by
 * exactly one value. For input, "-f" takes only a listed demuxer; every other value is limited to
 * a small character set. The first word that fails produces a message, and nullopt means the whole
 * text is accepted.
 */
#include "modules/stream/support/ffmpeg_args.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "httpx/validation.h"

namespace vekplane::modules::stream::support {

namespace {

// Every option here names no file, URL, filter graph or format of its own.
constexpr std::array<std::string_view, 6> kInputFlags = {"-re", "-an", "-sn",
                                                         "-dn", "-copyts", "-start_at_zero"};
// Each of these options consumes the next word as its value.
constexpr std::array<std::string_view, 26> kInputValued = {
    "-probesize",        "-analyzeduration",
    "-fpsprobesize",     "-fflags",
    "-rtsp_transport",   "-rtsp_flags",
    "-timeout",          "-rw_timeout",
    "-reconnect",        "-reconnect_streamed",
    "-reconnect_at_eof", "-reconnect_on_network_error",
    "-reconnect_on_http_error", "-reconnect_delay_max",
    "-user_agent",       "-referer",
    "-thread_queue_size", "-max_delay",
    "-buffer_size",      "-fifo_size",
    "-overrun_nonfatal", "-live_start_index",
    "-stream_loop",      "-itsoffset",
    "-use_wallclock_as_timestamps", "-err_detect",
};
// "-f" may only name a demuxer that reads a stream, never one that opens
// paths of its own (concat, lavfi, playlists of files).
constexpr std::array<std::string_view, 8> kInputFormats = {"mpegts", "flv",  "rtsp", "rtp",
                                                           "hls",    "h264", "hevc", "aac"};

// On the output side, "-an" is the only option that takes no value.
constexpr std::array<std::string_view, 1> kOutputFlags = {"-an"};
constexpr std::array<std::string_view, 26> kOutputValued = {
    "-tune",    "-profile:v",  "-level",        "-bf",    "-refs",  "-crf",  "-threads",
    "-g",       "-keyint_min", "-sc_threshold", "-r",     "-pix_fmt", "-b:v", "-maxrate",
    "-minrate", "-bufsize",    "-b:a",          "-ar",    "-ac",    "-force_key_frames",
    "-max_muxing_queue_size",  "-fps_mode",     "-aspect", "-flags",
};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool valueChar(char ch) {
  // Quotes, backslashes, brackets, blanks, '$', ';', '&', '|' and '<' all fail, so a value cannot
  // form a filter label, a redirection or a quoted word.
  if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) return true;
  return std::string_view("_.:,+=/@%*()-").find(ch) != std::string_view::npos;
}

bool validValue(std::string_view word) { return std::all_of(word.begin(), word.end(), valueChar); }

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    // Runs of separators produce no empty words, so validValue never sees "".
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<std::string> CheckFfmpegArgs(FfmpegArgsKind kind, std::string_view display,
                                           std::string_view args) {
  const bool input = kind == FfmpegArgsKind::kInput;
  std::vector<std::string_view> w = words(args);
  // For example, "-probesize 5000000 -re" passes. "-i x" fails at "-i", and "-f lavfi" fails at
  // "lavfi".
  for (size_t i = 0; i < w.size(); ++i) {
    std::string_view word = w[i];
    const bool flag = input ? listed(kInputFlags, word) : listed(kOutputFlags, word);
    if (flag) continue;
    const bool format = input && word == "-f";
    const bool valued = format || (input ? listed(kInputValued, word) : listed(kOutputValued, word));
    if (!valued) return fmt::format("The {} option \"{}\" is not allowed.", display, word);
    if (i + 1 == w.size()) return fmt::format("The {} option \"{}\" needs a value.", display, word);
    // The value is consumed here, so it is never checked as an option; "-user_agent -re" accepts
    // "-re" as a value.
    std::string_view value = w[++i];
    if (format ? !listed(kInputFormats, value) : !validValue(value)) {
      return fmt::format("The {} value \"{}\" is not allowed.", display, value);
    }
  }
  return std::nullopt;
}

void RegisterFfmpegArgsRules() {
  // The function-local static makes registration happen once however often the function is called,
  // and C++ runs its initialisation only once even across threads.
  static const bool registered = [] {
    for (FfmpegArgsKind kind : {FfmpegArgsKind::kInput, FfmpegArgsKind::kOutput}) {
      httpx::RegisterRule(kind == FfmpegArgsKind::kInput ? "ffmpeg_input_args" : "ffmpeg_output_args",
                          [kind](const std::vector<std::string>&) -> Result<httpx::RuleCheck> {
                            return httpx::RuleCheck(
                                [kind](const httpx::CheckContext& c) -> std::optional<std::string> {
                                  const std::string* s = c.value.if_string();
                                  // Values that are not strings are not checked by this rule.
                                  if (s == nullptr) return std::nullopt;
                                  // The text is trimmed first, as the command builder trims it
                                  // before inserting it.
                                  return CheckFfmpegArgs(kind, c.display, base::TrimSpace(*s));
                                });
                          });
    }
    return true;
  }();
  (void)registered;
}

}  // namespace vekplane::modules::stream::support
