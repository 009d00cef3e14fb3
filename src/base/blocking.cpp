/*
 * Keeps a per-thread stack of open NonBlockingScopes through tl_scope and each scope's outer_:
 * constructors push and destructors pop, so scopes must close in the reverse order of opening.
 */
#include "base/blocking.h"

namespace vekplane::base {
namespace {

thread_local NonBlockingScope* tl_scope = nullptr;

}  // namespace

const Error& ErrWouldBlock() {
  static const Error kErr("operation would block");
  return kErr;
}

NonBlockingScope::NonBlockingScope() : outer_(tl_scope) { tl_scope = this; }

NonBlockingScope::~NonBlockingScope() { tl_scope = outer_; }

bool InNonBlockingScope() { return tl_scope != nullptr; }

Error WouldBlock() {
  for (NonBlockingScope* s = tl_scope; s != nullptr; s = s->outer_) s->blocked_ = true;
  return ErrWouldBlock();
}

}  // namespace vekplane::base
