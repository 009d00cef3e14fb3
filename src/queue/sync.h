#ifndef VEKPLANE_QUEUE_SYNC_H_
#define VEKPLANE_QUEUE_SYNC_H_

// Sync runs each dispatched job at once, in the caller's thread, so a slow
// job delays its caller and jobs dispatched one after another run one after
// another. It never calls Name or Payload. Stateless: any thread.

#include "queue/queue.h"

namespace vekplane::queue {

class Sync : public Queue {
 public:
  // Runs the job and drops its error; always returns the null error.
  Error Dispatch(Job& job) override;
  Error DispatchSync(Job& job) override;
};

}  // namespace vekplane::queue

#endif  // VEKPLANE_QUEUE_SYNC_H_
