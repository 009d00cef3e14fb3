#ifndef VEKPLANE_SUPPORT_RANDOM_H_
#define VEKPLANE_SUPPORT_RANDOM_H_

// Random makes every random token, key, secret and identifier the system
// hands out: exactly n characters from A-Z, a-z and 0-9, drawn from the
// operating system's cryptographic source through OpenSSL. A failing source
// stops the process; no weaker source is ever used. Any thread.

#include <cstddef>
#include <string>

namespace vekplane::support {

std::string Random(size_t n);

}  // namespace vekplane::support

#endif  // VEKPLANE_SUPPORT_RANDOM_H_
