#ifndef VEKPLANE_STANDALONE_INSTALLERS_H_
#define VEKPLANE_STANDALONE_INSTALLERS_H_

// Finding and installing the two outside programs of the standalone server:
// ffmpeg (which MediaMTX starts for relays) and MediaMTX itself. A missing
// program is downloaded from its public release into <base>/bin.
//
//   Result<std::string> path = standalone::InstallMediaMtx(base, out);
//   std::string ffmpeg = standalone::ResolveFfmpeg(base, out);  // "" when none
//
// Downloads stream from the network through the decompressor into
// "<name>.download", which is renamed over the installed file only once it
// is complete and closed; an installed binary is never damaged by a failed
// download. Progress lines go to the writer; errors are returned.

#include <string>
#include <string_view>

#include "base/result.h"
#include "commands/io.h"

namespace vekplane::standalone {

// The static ffmpeg build's address for a platform ("linux", "amd64"), or
// an error naming the platform when there is no build for it.
Result<std::string> FfmpegDownloadURL(std::string_view system, std::string_view arch,
                                      std::string_view release);

// Downloads ffmpeg into <base>/bin/ffmpeg (FFMPEG_RELEASE,
// FFMPEG_DOWNLOAD_URL). Returns the installed path.
Result<std::string> InstallFfmpeg(const std::string& base, commands::Writer& out);

// Downloads MediaMTX into <base>/bin/mediamtx (MEDIAMTX_VERSION,
// MEDIAMTX_DOWNLOAD_URL). Returns the installed path.
Result<std::string> InstallMediaMtx(const std::string& base, commands::Writer& out);

// The first ffmpeg found beside the running executable, in <base>/bin, in
// <base>, or on PATH; "" when none.
std::string FindFfmpeg(const std::string& base);

// Whether the ffmpeg lists "srt" among its protocols. An ffmpeg that cannot
// be asked (does not start, exits non-zero) counts as supporting it.
bool SupportsSrt(const std::string& path);

// The ffmpeg the system uses: FFMPEG_BINARY when set, else the one found or
// (unless FFMPEG_AUTO_INSTALL is "0") installed, made absolute and written
// into FFMPEG_BINARY. "" when there is none; warnings go to `out`.
// Changes the environment: call before other threads start.
std::string ResolveFfmpeg(const std::string& base, commands::Writer& out);

}  // namespace vekplane::standalone

#endif  // VEKPLANE_STANDALONE_INSTALLERS_H_
