#ifndef VEKPLANE_QUEUE_QUEUE_H_
#define VEKPLANE_QUEUE_QUEUE_H_

// The job queue that webhook deliveries go through. A Job names itself,
// describes its payload and runs; a Queue decides when Run happens. The only
// queue is Sync (sync.h), which runs every job at once in the caller's
// thread; nothing is ever stored, retried or run later.

#include <string>

#include "base/error.h"
#include "base/value.h"

namespace vekplane::queue {

class Job {
 public:
  virtual ~Job() = default;
  virtual std::string Name() const = 0;
  virtual Map Payload() const = 0;
  virtual Error Run() = 0;
};

class Queue {
 public:
  virtual ~Queue() = default;
  // Hands the job over; the outcome of its run does not reach the caller.
  virtual Error Dispatch(Job& job) = 0;
  // Runs the job and returns the error of its run.
  virtual Error DispatchSync(Job& job) = 0;
};

}  // namespace vekplane::queue

#endif  // VEKPLANE_QUEUE_QUEUE_H_
