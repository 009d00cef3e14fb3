#ifndef VEKPLANE_SUPPORT_IS_H_
#define VEKPLANE_SUPPORT_IS_H_

// Is tells whether a value (an event type) matches a wildcard pattern: equal
// texts match; otherwise "*" stands for any run of characters, empty
// included, that does not cross a line break, and every other character
// stands for itself (case-sensitive). "channel.*" matches "channel.online"
// but not "channelonline". Pure; any thread.

#include <string_view>

namespace vekplane::support {

bool Is(std::string_view pattern, std::string_view value);

}  // namespace vekplane::support

#endif  // VEKPLANE_SUPPORT_IS_H_
