#ifndef VEKPLANE_CONFIG_PROXIES_H_
#define VEKPLANE_CONFIG_PROXIES_H_

// IPRange and the parsing of TRUSTED_PROXIES: the front proxies whose
// forwarding headers the request context believes. The list is IP addresses
// and CIDR ranges separated by commas ("10.0.0.5, 192.168.0.0/16, fd00::/8");
// a bare address is a range of that one address, and a range written with
// host bits set ("10.1.2.3/8") means its network. Addresses compare within
// their family; an IPv4-mapped IPv6 address ("::ffff:10.0.0.5") counts as
// its IPv4 address. Pure values; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vekplane::config {

struct IPRange {
  bool V4 = false;
  // The network address; IPv4 uses the first four bytes.
  std::array<uint8_t, 16> Addr{};
  int Bits = 0;  // prefix length: up to 32 for IPv4, 128 for IPv6

  // Whether `ip` (an address without port or brackets; an IPv6 zone is
  // ignored) lies in the range. False for text that is not an address.
  bool Contains(std::string_view ip) const;
  bool operator==(const IPRange&) const = default;
};

// One entry: an address or an address "/" prefix length (surrounding white
// space ignored). None for anything else.
std::optional<IPRange> ParseIPRange(std::string_view entry);

// The entries of a comma-separated list, in order. Empty entries are
// skipped, and so are entries that are neither an address nor a range: a
// proxy the program cannot read is not believed.
std::vector<IPRange> ParseTrustedProxies(std::string_view list);

// Whether `ip` is a loopback address (127.0.0.0/8, ::1, or an IPv4-mapped
// loopback address). False for text that is not an address.
bool IsLoopbackIP(std::string_view ip);

}  // namespace vekplane::config

#endif  // VEKPLANE_CONFIG_PROXIES_H_
