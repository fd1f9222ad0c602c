/*
 * Runs queues of recording actions through the manifest runner and checks the order of the phases,
 * the progress value and the deletion of the actions. Each action writes its calls into a recorder
 * that the test owns and declares before the queue, because the queue's actions keep a plain
 * pointer to it. The runner works in the current directory, so a helper enters a scratch one
 * around each full run. Progress is a global, which tests that depend on its start value reset
 * first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <limits.h>
#include <unistd.h>

#include "common/status.h"
#include "manifest/action.h"
#include "manifest/apply_manifest.h"
#include "manifest/journal.h"
#include "run/shared_state.h"
#include "test_support.h"

namespace {

// Records every phase call and the progress value seen by Execute.
struct Journal {
  std::vector<std::string> calls;
  std::vector<float> progress;
  // Compared while the queue is still in scope, so a match shows that the run itself deleted the
  // actions.
  int destroyed = 0;
};

class RecordingAction : public Action {
 public:
  RecordingAction(Journal* j, int id, int prepare_status = STATUS_OK, int execute_status = STATUS_OK)
      : j_(j), id_(id), prepare_status_(prepare_status), execute_status_(execute_status) {}
  ~RecordingAction() override { ++j_->destroyed; }
  int Parse(char*) override { return STATUS_OK; }
  int Prepare() override {
    j_->calls.push_back("P" + std::to_string(id_));
    return prepare_status_;
  }
  int Execute() override {
    j_->calls.push_back("E" + std::to_string(id_));
    // Read inside the call, so this is the value stored before this action's work, not after it.
    j_->progress.push_back(progress_percent.load());
    return execute_status_;
  }
  void Finish(int status) override {
    j_->calls.push_back("F" + std::to_string(id_) + ":" + std::to_string(status));
  }
  void Announce() override { j_->calls.push_back("A" + std::to_string(id_)); }
  int Verify(std::string*) override { return STATUS_OK; }

 private:
  Journal* j_;
  int id_, prepare_status_, execute_status_;
};

// Runs the manifest runner's phases in a scratch installation (the journal is made there).
int RunPhases(ActionQueue* q) {
  testing_support::TempDir install;
  char old_cwd[PATH_MAX];
  EXPECT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  EXPECT_EQ(chdir(install.path().c_str()), 0);
  int status = RunActions(q);
  // True after failed runs too: the transaction has to be settled whatever status the actions
  // gave.
  EXPECT_TRUE(update_transaction.End());
  EXPECT_TRUE(testing_support::ListFiles(".").empty()) << "the journal is gone";
  EXPECT_EQ(chdir(old_cwd), 0);
  return status;
}

TEST(ActionQueueTest, ProgressBeforeEachExecution) {
  struct Case {
    int count;
    std::vector<float> expected;  // empty: checked by formula below
  };
  std::vector<float> ninety_eight;
  for (int i = 1; i <= 98; ++i) ninety_eight.push_back(static_cast<float>(i));
  // The steps are 98 / count, starting at 1: four actions give 1, 1 + 24.5 = 25.5, 50 and 74.5.
  // These values are exact in a float, so they can be compared with equality.
  const Case cases[] = {
      {1, {1.0f}},
      {2, {1.0f, 50.0f}},
      {4, {1.0f, 25.5f, 50.0f, 74.5f}},
      {98, ninety_eight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    Journal j;
    ActionQueue q;
    for (int i = 0; i < c.count; ++i) q.Append(new RecordingAction(&j, i));
    progress_percent.store(0.0f);
    EXPECT_EQ(RunPhases(&q), STATUS_OK);
    EXPECT_EQ(j.progress, c.expected);
    EXPECT_EQ(progress_percent.load(), 100.0f);
    EXPECT_EQ(j.destroyed, c.count);
  }
}

TEST(ActionQueueTest, ProgressStaysBelow99ForLongQueues) {
  Journal j;
  ActionQueue q;
  for (int i = 0; i < 1000; ++i) q.Append(new RecordingAction(&j, i));
  EXPECT_EQ(RunPhases(&q), STATUS_OK);
  ASSERT_EQ(j.progress.size(), 1000u);
  // By the same steps the last of 1000 actions starts at 1 + 98 * 999 / 1000, about 98.9.
  EXPECT_LT(j.progress.back(), 99.0f);
  for (size_t i = 1; i < j.progress.size(); ++i) EXPECT_GE(j.progress[i], j.progress[i - 1]);
}

TEST(ActionQueueTest, EmptyQueueSetsOneThenHundred) {
  ActionQueue q;
  progress_percent.store(0.0f);
  EXPECT_EQ(q.PrepareAll(), STATUS_OK);
  EXPECT_EQ(progress_percent.load(), 1.0f);
  progress_percent.store(0.0f);
  EXPECT_EQ(RunPhases(&q), STATUS_OK);
  EXPECT_EQ(progress_percent.load(), 100.0f);
}

TEST(ActionQueueTest, FailedPrepareStopsBeforeAnyExecuteOrFinish) {
  Journal j;
  ActionQueue q;
  q.Append(new RecordingAction(&j, 1));
  q.Append(new RecordingAction(&j, 2, STATUS_READ_ERROR));
  q.Append(new RecordingAction(&j, 3));
  progress_percent.store(0.0f);
  EXPECT_EQ(RunPhases(&q), STATUS_READ_ERROR);
  // Action 3 is not even prepared, and no action is announced or finished.
  EXPECT_EQ(j.calls, (std::vector<std::string>{"P1", "P2"}));
  EXPECT_EQ(progress_percent.load(), 0.0f);
  EXPECT_EQ(j.destroyed, 3);
}

TEST(ActionQueueTest, FailedExecuteFinishesEveryActionWithItsStatus) {
  Journal j;
  ActionQueue q;
  for (int i = 1; i <= 5; ++i) {
    q.Append(new RecordingAction(&j, i, STATUS_OK, i == 3 ? STATUS_WRITE_ERROR : STATUS_OK));
  }
  EXPECT_EQ(RunPhases(&q), STATUS_WRITE_ERROR);
  // Announcing waits until all are prepared. Actions 4 and 5 never execute but are still finished,
  // with the 7 of the write error.
  EXPECT_EQ(j.calls, (std::vector<std::string>{"P1", "P2", "P3", "P4", "P5", "A1", "A2", "A3",
                                               "A4", "A5", "E1", "E2", "E3", "F1:7", "F2:7",
                                               "F3:7", "F4:7", "F5:7"}));
  EXPECT_EQ(progress_percent.load(), 100.0f);
  EXPECT_EQ(j.destroyed, 5);
}

}  // namespace
