#ifndef VEKPLANE_BASE_BLOCKING_H_
#define VEKPLANE_BASE_BLOCKING_H_

// A thread's promise not to block: while a NonBlockingScope is open on a
// thread, work that would wait on I/O (a database statement, above all)
// does not start and returns WouldBlock() instead. The HTTP fast path opens
// one around a request it tries on an event-loop thread; a request that hit
// WouldBlock is handed to a worker, which runs it again without a scope.
//
//   NonBlockingScope scope;
//   serve(w, r);
//   if (scope.Blocked()) return false;  // decline: a worker runs it
//
// Code that is about to block checks InNonBlockingScope() and returns
// WouldBlock() before it has changed anything, so the second run starts
// clean. Scopes are per thread; they may nest (the inner one reports to
// the outer one too).

#include "base/error.h"

namespace vekplane::base {

// "operation would block": the sentinel WouldBlock() returns; test with
// err.Is(ErrWouldBlock()).
const Error& ErrWouldBlock();

class NonBlockingScope {
 public:
  NonBlockingScope();
  ~NonBlockingScope();
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;

  // Whether anything inside the scope asked to block.
  bool Blocked() const { return blocked_; }

 private:
  friend Error WouldBlock();
  NonBlockingScope* outer_;
  bool blocked_ = false;
};

// Whether a NonBlockingScope is open on this thread.
bool InNonBlockingScope();

// Marks the open scopes as blocked and returns ErrWouldBlock().
Error WouldBlock();

}  // namespace vekplane::base

#endif  // VEKPLANE_BASE_BLOCKING_H_
