#ifndef VEKPLANE_CONFIG_SWITCHES_H_
#define VEKPLANE_CONFIG_SWITCHES_H_

// The on/off environment variables and the values each understands. Two
// kinds exist:
//
//   configuration booleans (APP_DEBUG, DB_FOREIGN_KEYS, SESSION_SECURE_COOKIE,
//   SESSION_HTTP_ONLY): on for 1, true, on, yes; off for 0, false, off, no;
//   in any case, blanks around ignored;
//
//   process switches, compared exactly: STANDALONE, SKIP_BOOT, NO_MEDIAMTX
//   and HTTPS_ENABLED are on only for "1"; MEDIAMTX_AUTO_INSTALL and
//   FFMPEG_AUTO_INSTALL are off only for "0".
//
// A value that is set but none of these is still read by its own rule (a
// boolean or an on-only switch as off, an off-only switch as on), and gets
// one warning line, so that "HTTPS_ENABLED=true" is not ignored without a
// word. Stateless; any thread.

#include <string>
#include <vector>

#include "config/config.h"

namespace vekplane::config {

// One line per variable that is set (not empty) to a value it does not
// understand, in a fixed order, without the newline:
//
//   warning: HTTPS_ENABLED="true" is not understood (it takes 1 for on or 0 for off); read as off
std::vector<std::string> SwitchWarnings(const Lookup& lookup);

}  // namespace vekplane::config

#endif  // VEKPLANE_CONFIG_SWITCHES_H_
