/*
 * Checks that Sync, used through its Queue interface, runs each job before the call returns and in
 * call order. Dispatch discards the job's error, while DispatchSync hands it back. RecordingJob
 * appends its id to a shared log on each run and fails the test if Name or Payload is read.
 */
#include "queue/sync.h"
#include "testing/ok.h"

#include <gtest/gtest.h>

#include <vector>

namespace vekplane::queue {
namespace {

// Records its runs into a shared log; Name and Payload must not be consulted.
class RecordingJob : public Job {
 public:
  RecordingJob(int id, std::vector<int>* log, Error result)
      : id_(id), log_(log), result_(std::move(result)) {}
  std::string Name() const override {
    ADD_FAILURE() << "Sync asked for the job name";
    return "recording";
  }
  Map Payload() const override {
    ADD_FAILURE() << "Sync asked for the payload";
    return {};
  }
  Error Run() override {
    log_->push_back(id_);
    return result_;
  }

 private:
  int id_;
  std::vector<int>* log_;
  Error result_;
};

TEST(SyncTest, RunsAtOnceInOrder) {
  std::vector<int> log;
  Sync sync;
  Queue& q = sync;
  RecordingJob failing(1, &log, Error("delivery failed"));
  RecordingJob fine(2, &log, Error());

  EXPECT_OK(q.Dispatch(failing));  // the failure is dropped
  EXPECT_EQ(log, std::vector<int>{1});
  EXPECT_EQ(q.DispatchSync(failing).Message(), "delivery failed");
  EXPECT_OK(q.DispatchSync(fine));
  // Job 1 ran once per call, and both runs came before job 2's.
  EXPECT_EQ(log, (std::vector<int>{1, 1, 2}));
}

}  // namespace
}  // namespace vekplane::queue
