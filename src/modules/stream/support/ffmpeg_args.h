#ifndef VEKPLANE_MODULES_STREAM_SUPPORT_FFMPEG_ARGS_H_
#define VEKPLANE_MODULES_STREAM_SUPPORT_FFMPEG_ARGS_H_

// The operator's extra ffmpeg arguments of a pulled channel (input options,
// placed before "-i") and of a transcode profile (encoder options). They
// reach ffmpeg as separate words without a shell, so quoting cannot make
// them safe: an option can still name a file to write, a file or URL to
// read, or a filter graph (which can open files too). Only listed options
// pass, each followed by exactly one value word when it takes a value, and
// values are limited to characters that name no path outside the options'
// meaning and carry no quote or variable.
//
//   source_args  without value: -re -copyts -start_at_zero -an -sn -dn
//                with one value: -probesize -analyzeduration -fpsprobesize
//                  -fflags -rtsp_transport -rtsp_flags -timeout -rw_timeout
//                  -reconnect -reconnect_streamed -reconnect_at_eof
//                  -reconnect_on_network_error -reconnect_on_http_error
//                  -reconnect_delay_max -user_agent -referer
//                  -thread_queue_size -max_delay -buffer_size -fifo_size
//                  -overrun_nonfatal -live_start_index -stream_loop
//                  -itsoffset -use_wallclock_as_timestamps -err_detect
//                -f with one of the network demuxers mpegts flv rtsp rtp
//                  hls h264 hevc aac
//   extra_args   without value: -an
//                with one value: -tune -profile:v -level -bf -refs -crf
//                  -threads -g -keyint_min -sc_threshold -r -pix_fmt -b:v
//                  -maxrate -minrate -bufsize -b:a -ar -ac
//                  -force_key_frames -max_muxing_queue_size -fps_mode
//                  -aspect -flags
//   a value      A-Z a-z 0-9 and _ . : , + = / @ % * ( ) -
//
// The text is trimmed and split at runs of blanks and tabs. The validation
// rules "ffmpeg_input_args" and "ffmpeg_output_args" run the check on request
// input once RegisterFfmpegArgsRules has added them. Any thread.

#include <optional>
#include <string>
#include <string_view>

namespace vekplane::modules::stream::support {

enum class FfmpegArgsKind { kInput, kOutput };

// None when `args` passes; else the message naming the first word refused,
// with `display` the field's display name ("source args"):
//   The source args option "-y" is not allowed.
//   The source args value "$HOME" is not allowed.
//   The source args option "-probesize" needs a value.
std::optional<std::string> CheckFfmpegArgs(FfmpegArgsKind kind, std::string_view display,
                                           std::string_view args);

// Adds the validation rules "ffmpeg_input_args" (kInput) and
// "ffmpeg_output_args" (kOutput), which take no parameters: a text fails with
// CheckFfmpegArgs's message over the text trimmed, under the attribute's
// display name; a value that is not a text passes (the "string" rule's to
// refuse). The first call registers them; later calls do nothing. Call it
// before the rule lists that use them compile.
void RegisterFfmpegArgsRules();

}  // namespace vekplane::modules::stream::support

#endif  // VEKPLANE_MODULES_STREAM_SUPPORT_FFMPEG_ARGS_H_
