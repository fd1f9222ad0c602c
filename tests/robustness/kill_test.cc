// The updater killed with SIGKILL at random moments of its execute and finish phases, over a
// package that replaces, removes and patches many files. After every kill each file the manifest
// names must be unchanged, or hold its complete new content, or, in between, have a complete
// backup beside it that holds the old content: never a file lost with no copy.
//
// The number of kills is bounded (UPDATER_KILL_ITERATIONS, default 120) and the moments come from
// a seeded generator (UPDATER_KILL_SEED; printed, so that a run can be repeated as far as timing
// allows).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "robustness_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace robustness;
using Clock = std::chrono::steady_clock;

constexpr int kFilesPerKind = 12;
constexpr size_t kFileSize = 16 * 1024;
constexpr char kBackupSuffix[] = ".zel-backup";

// One path that the manifest names, with its content before and after the update.
struct Named {
  std::string path;
  std::string old_content;
  std::string new_content;  // empty for a removed file
  bool removed = false;
};

struct KillPackage {
  std::vector<Named> named;
  Snapshot before;
};

// Lines interleave the three kinds, so that a kill anywhere meets all of them.
KillPackage BuildPackage(const std::string& update_dir) {
  KillPackage p;
  std::string manifest;
  std::vector<PackageItem> items;
  unsigned seed = 100;
  for (int i = 0; i < kFilesPerKind; ++i) {
    const std::string n = std::to_string(i);
    Named removed{"gone/r" + n, RandomBytes(kFileSize, seed++), "", true};
    // A larger new file widens the moments in which the old one is gone and the new one not
    // yet complete.
    Named added{"lib/a" + n, RandomBytes(kFileSize, seed++), RandomBytes(6 * kFileSize, seed++)};
    Named patched{"bin/p" + n, RandomBytes(kFileSize, seed++), RandomBytes(kFileSize - 5, seed++)};
    manifest += "remove \"" + removed.path + "\"\n";
    manifest += "add \"" + added.path + "\"\n";
    manifest += "patch \"p" + n + ".diff\" \"" + patched.path + "\"\n";
    items.push_back({added.path, added.new_content, 0644});
    items.push_back({"p" + n + ".diff", PatchBetween(patched.old_content, patched.new_content)});
    for (const Named* f : {&removed, &added, &patched}) {
      p.named.push_back(*f);
      p.before[f->path] = {f->old_content, 0644};
    }
  }
  WritePackage(update_dir, manifest, items);
  return p;
}

// Waits until `backup` appears (the execute phase has reached its file) or the process has ended.
// True in the first case; otherwise the process has been reaped.
bool AwaitBackup(pid_t pid, const std::string& backup) {
  for (;;) {
    if (access(backup.c_str(), F_OK) == 0) return true;
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    usleep(100);
  }
}

// What a kill left of one named file.
enum class State { kUnchanged, kNew, kRecoverable, kLost };

State Classify(const std::string& install, const Named& f, std::string* why) {
  const std::string path = install + "/" + f.path;
  const std::string backup = path + kBackupSuffix;
  const bool exists = FileExists(path);
  const bool backed_up = FileExists(backup);
  const std::string content = exists ? ReadFile(path) : "";
  const std::string saved = backed_up ? ReadFile(backup) : "";
  if (exists && content == f.old_content) return State::kUnchanged;
  if (f.removed ? !exists : content == f.new_content) {
    // The original is deleted only after its backup is complete.
    if (backed_up && saved != f.old_content) {
      *why = f.path + ": new content beside an incomplete backup";
      return State::kLost;
    }
    return State::kNew;
  }
  if (backed_up && saved == f.old_content) return State::kRecoverable;
  *why = f.path + (exists ? ": partial content" : ": missing") +
         (backed_up ? ", and its backup is incomplete" : ", with no backup");
  return State::kLost;
}

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

// Each kill picks one of the manifest's lines at random, waits until the execute phase has made
// that line's backup, and then strikes after a random delay of up to two lines' worth of time:
// the moments spread over the whole execute phase (and the finish phase after the last line)
// however fast the disk is.
TEST(KillTest, NoFileIsLostWhereverTheUpdaterIsKilled) {
  const int iterations = static_cast<int>(EnvNumber("UPDATER_KILL_ITERATIONS", 120));
  const unsigned seed = EnvNumber("UPDATER_KILL_SEED", std::random_device{}());
  std::printf("[ robustness ] kill seed %u (UPDATER_KILL_SEED repeats it), %d kills\n", seed,
              iterations);
  std::mt19937 gen(seed);

  TempDir update, root;
  const std::string install = root / "install";
  const KillPackage package = BuildPackage(update.path());
  const int lines = static_cast<int>(package.named.size());
  auto backup_of = [&](int line) {
    return install + "/" + package.named[line].path + kBackupSuffix;
  };
  auto reset = [&] {
    RemoveTree(install);
    WriteTree(install, package.before);
  };

  // Calibration, and a check of the package: an update that runs to its end, timed from its
  // first backup.
  reset();
  pid_t pid = StartUpdater(update.path(), install);
  ASSERT_TRUE(AwaitBackup(pid, backup_of(0))) << "the update ended before any backup";
  const auto start = Clock::now();
  int wait_status;
  ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
  const double span = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_EQ(ReadFile(update / "update.status"), "succeeded\n");
  for (const Named& f : package.named) {
    std::string why;
    ASSERT_EQ(Classify(install, f, &why), State::kNew) << f.path;
    ASSERT_FALSE(FileExists(install + "/" + f.path + kBackupSuffix)) << f.path;
  }
  std::uniform_int_distribution<int> pick_line(0, lines - 1);
  std::uniform_real_distribution<double> delay(0.0, 2 * span / lines);

  int landed = 0, mid_execute = 0, all_new = 0, after_end = 0;
  long unchanged = 0, renewed = 0, recoverable = 0;
  std::vector<std::string> losses;
  for (int k = 0; k < iterations; ++k) {
    const int line = pick_line(gen);
    const double wait = delay(gen);
    reset();
    pid = StartUpdater(update.path(), install);
    if (!AwaitBackup(pid, backup_of(line))) {
      ++after_end;
      continue;
    }
    usleep(static_cast<useconds_t>(wait * 1e6));
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    if (!(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL)) {
      ++after_end;
      continue;
    }
    ++landed;
    int counts[4] = {};
    for (const Named& f : package.named) {
      std::string why;
      State s = Classify(install, f, &why);
      ++counts[static_cast<int>(s)];
      if (s == State::kLost) losses.push_back("kill " + std::to_string(k) + ": " + why);
    }
    unchanged += counts[0];
    renewed += counts[1];
    recoverable += counts[2];
    // Every file new: the kill met the last line's end or the finish phase.
    ++(counts[1] == lines ? all_new : mid_execute);
  }
  std::printf(
      "[ robustness ] kills: %d tried over %d lines, %d landed (%d in the execute phase, %d once "
      "every file was new), %d after the run had ended; execute+finish %.0f ms; files after the "
      "kills: %ld unchanged, %ld new, %ld missing or partial beside a complete backup, %zu lost\n",
      iterations, lines, landed, mid_execute, all_new, after_end, span * 1000, unchanged, renewed,
      recoverable, losses.size());
  EXPECT_TRUE(losses.empty()) << losses.size() << " files lost, the first: " << losses.front();
  EXPECT_GT(mid_execute, iterations / 2) << "too few kills met the execute phase";
}

// The application's simple rule, "if the update did not finish, start the updater again", after
// a kill at any moment of a few-hundred-file update made by tov (patches, replacements with new
// bits, removals, new files in new directories, a file that becomes a directory), and after kills
// of the restarted updaters while they recover: every round ends with exactly the new release,
// "succeeded", and nothing of the updater's own left in the installation.
TEST(KillTest, KilledUpdatesRestartedLikeAnApplicationEndAsTheNewRelease) {
  const int rounds = static_cast<int>(EnvNumber("UPDATER_KILL_SWEEP_ROUNDS", 30));
  const unsigned seed = EnvNumber("UPDATER_KILL_SEED", std::random_device{}());
  std::printf("[ robustness ] kill sweep seed %u (UPDATER_KILL_SEED repeats it), %d rounds\n",
              seed, rounds);
  std::mt19937 gen(seed);

  TempDir update, root;
  const std::string install = root / "install";
  const TreePair pair = MakeTreePackage(update.path(), 60, 7);
  Snapshot expected;
  for (const auto& [path, state] : pair.new_tree) expected[path] = {state.content, Masked(state.mode)};
  auto reset = [&] {
    RemoveTree(install);
    WriteTree(install, pair.old_tree);
    for (const char* f : {"update.status", "update.log", "update.manifest"}) {
      std::remove((update / f).c_str());
    }
  };

  // Calibration: a whole run, which must succeed.
  reset();
  auto start = Clock::now();
  int wait_status = Reap(StartUpdater(update.path(), install));
  const double span = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(WIFEXITED(wait_status));
  ASSERT_EQ(ReadFile(update / "update.status"), "succeeded\n") << ReadFile(update / "update.log");
  ASSERT_EQ(DescribeDifference(expected, TakeSnapshot(install)), "");
  std::uniform_real_distribution<double> moment(0.0, span);
  std::bernoulli_distribution kill_the_restart(0.4);

  int killed = 0, recoveries = 0, recoveries_killed = 0, most_restarts = 0;
  std::vector<std::string> failures;
  for (int k = 0; k < rounds && failures.size() < 3; ++k) {
    reset();
    pid_t pid = StartUpdater(update.path(), install);
    usleep(static_cast<useconds_t>(moment(gen) * 1e6));
    kill(pid, SIGKILL);
    wait_status = Reap(pid);
    if (WIFSIGNALED(wait_status)) ++killed;
    int restarts = 0;
    while (UpdateUnfinished(update.path(), install) && restarts < 12) {
      ++restarts;
      ++recoveries;
      pid = StartUpdater(update.path(), install);
      if (restarts <= 3 && kill_the_restart(gen)) {
        usleep(static_cast<useconds_t>(moment(gen) * 0.5e6));
        kill(pid, SIGKILL);
      }
      if (WIFSIGNALED(Reap(pid))) ++recoveries_killed;
    }
    most_restarts = std::max(most_restarts, restarts);
    const std::string status = ReadFile(update / "update.status");
    const std::string difference = DescribeDifference(expected, TakeSnapshot(install));
    if (status != "succeeded\n" || !difference.empty()) {
      failures.push_back("round " + std::to_string(k) + ": status \"" + status + "\", after " +
                         std::to_string(restarts) + " restarts:\n" + difference +
                         "log:\n" + ReadFile(update / "update.log"));
    }
  }
  std::printf(
      "[ robustness ] kill sweep: %d rounds over a %zu-file update (%.0f ms a run), %d updaters "
      "killed, %d restarts of which %d were killed too (at most %d in one round), %zu rounds not "
      "ending as the new release\n",
      rounds, pair.new_tree.size(), span * 1000, killed, recoveries, recoveries_killed,
      most_restarts, failures.size());
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(killed, rounds / 2) << "too few kills landed while the updater ran";
}

}  // namespace
