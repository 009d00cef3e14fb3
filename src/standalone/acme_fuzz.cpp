// Fuzzes the readers of the ACME CA's answers (directory, order,
// authorization, problem document): whatever the CA sends, each reader
// returns a value or an error, and what it accepts holds what the client
// relies on (URLs where it follows them).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "standalone/acme.h"

using namespace vekplane;

namespace {

bool IsURL(std::string_view u) { return u.starts_with("https://") || u.starts_with("http://"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto d = standalone::ReadAcmeDirectory(in); d.ok()) {
    if (!IsURL(d->new_nonce) || !IsURL(d->new_account) || !IsURL(d->new_order)) std::abort();
  }
  if (auto o = standalone::ReadAcmeOrder(in); o.ok()) {
    if (o->status.empty() || !IsURL(o->finalize)) std::abort();
    for (const auto& a : o->authorizations) {
      if (!IsURL(a)) std::abort();
    }
  }
  if (auto a = standalone::ReadAcmeAuthorization(in); a.ok()) {
    if (a->status.empty()) std::abort();
  }
  if (auto p = standalone::ReadAcmeProblem(in)) {
    if (p->type.empty()) std::abort();
  }
  return 0;
}
