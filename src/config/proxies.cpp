#include "config/proxies.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/text.h"

namespace vekplane::config {

namespace {

struct Parsed {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};
};

// inet_pton's strict forms: dotted quad for IPv4 (no leading zeros, no short
// forms), RFC 4291 text for IPv6. A zone after "%" is dropped; an
// IPv4-mapped IPv6 address becomes the IPv4 address.
std::optional<Parsed> parseAddr(std::string_view text) {
  if (size_t pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  Parsed a;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    a.v4 = true;
  }
  return a;
}

bool prefixMatches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

bool IPRange::Contains(std::string_view ip) const {
  std::optional<Parsed> a = parseAddr(ip);
  return a && a->v4 == V4 && prefixMatches(a->bytes, Addr, Bits);
}

std::optional<IPRange> ParseIPRange(std::string_view entry) {
  entry = base::TrimSpace(entry);
  std::string_view host = entry;
  std::optional<int> bits;
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    host = entry.substr(0, slash);
    std::string_view len = entry.substr(slash + 1);
    // Digits only: no sign, no white space, at most three of them.
    if (len.empty() || len.size() > 3) return std::nullopt;
    int n = 0;
    for (char c : len) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    bits = n;
  }
  // A zone has no place in a configured range.
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  std::optional<Parsed> a = parseAddr(host);
  if (!a) return std::nullopt;
  // An IPv4-mapped range ("::ffff:10.0.0.0/104") reads as its IPv4 range.
  const bool mapped = a->v4 && host.find(':') != std::string_view::npos;
  const int max = a->v4 ? 32 : 128;
  int n = bits.value_or(mapped ? 128 : max);
  if (mapped) {
    if (n < 96) return std::nullopt;
    n -= 96;
  }
  if (n > max) return std::nullopt;
  IPRange r;
  r.V4 = a->v4;
  r.Bits = n;
  // The network address: host bits cleared.
  for (int i = 0; i < 16; ++i) {
    const int keep = std::min(8, std::max(0, n - i * 8));
    r.Addr[i] = keep == 0 ? 0 : static_cast<uint8_t>(a->bytes[i] & (0xff << (8 - keep)));
  }
  return r;
}

std::vector<IPRange> ParseTrustedProxies(std::string_view list) {
  std::vector<IPRange> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (std::optional<IPRange> r = ParseIPRange(entry)) out.push_back(*r);
  }
  return out;
}

bool IsLoopbackIP(std::string_view ip) {
  std::optional<Parsed> a = parseAddr(ip);
  if (!a) return false;
  if (a->v4) return a->bytes[0] == 127;
  static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a->bytes.data(), kLoopback6, 16) == 0;
}

}  // namespace vekplane::config
