/*
 * Both dispatch paths call Run directly; only DispatchSync lets its error reach the caller.
 */
#include "queue/sync.h"

namespace vekplane::queue {

Error Sync::Dispatch(Job& job) {
  (void)job.Run();
  return Error();
}

Error Sync::DispatchSync(Job& job) { return job.Run(); }

}  // namespace vekplane::queue
