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
#include <map>
#include <random>
#include <sstream>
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

// How a sweep's package is signed, and what the old release records of its version: the kills
// must meet the end of a signed run too, where the version record is written as the last change.
struct Signing {
  const char* name;
  bool sign;
  const char* record_before;  // the old release's ".updater-version", or null
  bool full = false;          // a full package made from another release than the installed one
};
const Signing kSignings[] = {
    {"unsigned", false, nullptr},
    {"signed, the first signed update", true, nullptr},
    {"signed, from a recorded version", true, "app=sweep version=1.0\n"},
    {"signed full package, from a version it was not made from", true,
     "app=sweep version=1.0\n", true},
};
const char kSweepComment[] = "tov-release 1 app=sweep version=2.0 base=1.0 kind=delta";
const char kSweepFullComment[] = "tov-release 1 app=sweep version=2.0 kind=full";
const char kRecordAfter[] = "app=sweep version=2.0\n";

// A sweep's releases and package (made by tov: patches, replacements with new bits, removals, new
// files in new directories, a renamed file patched from its old name, a file that becomes a
// directory and a directory that becomes a file;
// or a full package made from another release than the installed one), and the updater that
// applies it:
// the built one for an unsigned package, a copy with the trusted key beside it for a signed one.
class Sweep {
 public:
  explicit Sweep(const Signing& signing) : install_(root_ / "install") {
    const TreePair pair = MakeTreePackage(update_.path(), 60, 7, signing.full);
    before_ = pair.old_tree;
    for (const auto& [path, state] : pair.new_tree) {
      expected_[path] = {state.content, state.mode};
    }
    if (signing.record_before) before_[".updater-version"] = {signing.record_before, 0644};
    if (!signing.sign) return;
    updater_ = SignedUpdater(tools_.path(), update_ / "update.tov",
                             signing.full ? kSweepFullComment : kSweepComment);
    expected_[".updater-version"] = {kRecordAfter, 0644};
  }

  // The old release installed anew; the update directory as an earlier successful run left it.
  void Reset() {
    RemoveTree(install_);
    WriteTree(install_, before_);
    WriteFile(update_ / "update.status", "succeeded\n");
    WriteFile(update_ / "update.log", "an earlier run\n");
    std::remove((update_ / "update.manifest").c_str());
  }
  pid_t Start(const std::vector<std::string>& prefix = {}) const {
    return StartUpdater(update_.path(), install_, {}, {}, "0", updater_, prefix);
  }
  // A run on trial of `seconds`: its callback, `callback` with `args`, is the new version.
  pid_t StartTrial(int seconds, const std::string& callback, const std::vector<std::string>& args,
                   const std::vector<std::string>& prefix = {}) const {
    const std::string wrapper = tools_ / ("trial-" + std::to_string(seconds));
    if (!FileExists(wrapper)) {
      // The option stands before the updater's own arguments, where StartUpdater puts none.
      WriteFile(wrapper, "#!/bin/sh\nexec '" +
                             (updater_.empty() ? UpdaterBinary() : updater_) + "' --trial=" +
                             std::to_string(seconds) + " -- \"$@\"\n",
                0755);
    }
    std::vector<std::string> extra = {install_, callback};
    extra.insert(extra.end(), args.begin(), args.end());
    return StartUpdater(update_.path(), install_, extra, {}, "0", wrapper, prefix);
  }
  std::string tools() const { return tools_.path(); }
  std::string Status() const { return ReadFile(update_ / "update.status"); }
  std::string Log() const { return ReadFile(update_ / "update.log"); }
  // Whether the run that was just killed had not reached the update directory yet: the earlier
  // run's log and status are still there (the client's launcher removes such a status itself).
  bool EarlierRunStands() const {
    return Status() == "succeeded\n" && Log() == "an earlier run\n";
  }
  // How the installation differs from the new release (or the old one); empty when it is exactly
  // that release and nothing of the updater's (journal, backups) is in it. The one exception is
  // the lock file, empty, which a kill between the journal's removal and its own leaves (the next
  // run, or the client's cleaning, takes it over): counted in *locks_left.
  std::string DifferenceFromNew(int* locks_left = nullptr) const {
    return DescribeDifference(expected_, Installed(locks_left));
  }
  std::string DifferenceFromOld(int* locks_left = nullptr) const {
    return DescribeDifference(before_, Installed(locks_left));
  }
  // Starts the updater again while the update has not finished, as an application does (at most
  // `limit` times), killing some of the restarts too. Returns the number of restarts.
  int FinishLikeAnApplication(std::mt19937* gen, double span, int limit, int* killed) const {
    std::uniform_real_distribution<double> moment(0.0, span * 0.5);
    std::bernoulli_distribution kill_the_restart(0.4);
    int restarts = 0;
    while (UpdateUnfinished(update_.path(), install_) && restarts < limit) {
      ++restarts;
      pid_t pid = Start();
      if (gen && restarts <= 3 && kill_the_restart(*gen)) {
        usleep(static_cast<useconds_t>(moment(*gen) * 1e6));
        kill(pid, SIGKILL);
      }
      if (WIFSIGNALED(Reap(pid)) && killed) ++*killed;
    }
    return restarts;
  }
  // A whole run, which must succeed; returns its time in seconds.
  double Calibrate() {
    Reset();
    const auto start = Clock::now();
    const int wait_status = Reap(Start());
    const double span = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(Status(), "succeeded\n") << Log();
    EXPECT_EQ(DifferenceFromNew(), "");
    EXPECT_FALSE(FileExists(install_ + "/.updater-lock"));
    return span;
  }
  size_t files() const { return expected_.size(); }
  Snapshot Installed(int* locks_left) const {
    Snapshot now = TakeSnapshot(install_);
    auto lock = now.find(".updater-lock");
    if (locks_left && lock != now.end() && lock->second == FileState{"", 0600}) {
      ++*locks_left;
      now.erase(lock);
    }
    return now;
  }
  const std::string& install() const { return install_; }
  std::string update_dir() const { return update_.path(); }

 private:
  TempDir update_, root_, tools_;
  std::string install_, updater_;
  Snapshot before_, expected_;
};

// Kills `pid` `seconds` after now unless it ends sooner, and reaps it. Returns the wait status;
// *ran_for is how long it ran when it ended by itself (and 0 when it was killed).
int KillAfter(pid_t pid, double seconds, double* ran_for) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  *ran_for = 0;
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      *ran_for = std::chrono::duration<double>(Clock::now() - start).count();
      return status;
    }
    if (Clock::now() >= deadline) break;
    usleep(500);
  }
  kill(pid, SIGKILL);
  return Reap(pid);
}

// The application's simple rule, "if the update did not finish, start the updater again", after
// a kill at any moment of a few-hundred-file update, and after kills of the restarted updaters
// while they recover: every round ends with exactly the new release, "succeeded", and nothing of
// the updater's own left in the installation. The earlier run's "succeeded" never outlives the
// start of the killed one: right after the kill, a "succeeded" means the new release.
TEST(KillTest, KilledUpdatesRestartedLikeAnApplicationEndAsTheNewRelease) {
  const int rounds = static_cast<int>(EnvNumber("UPDATER_KILL_SWEEP_ROUNDS", 20));
  const unsigned seed = EnvNumber("UPDATER_KILL_SEED", std::random_device{}());
  std::printf("[ robustness ] kill sweep seed %u (UPDATER_KILL_SEED repeats it), %d rounds each\n",
              seed, rounds);
  std::mt19937 gen(seed);
  for (const Signing& signing : kSignings) {
    SCOPED_TRACE(signing.name);
    Sweep sweep(signing);
    // The faster of two whole runs: one slowed down by the machine's load would spread the kills
    // past the end of the runs that follow.
    const double first = sweep.Calibrate();
    double span = std::min(first, sweep.Calibrate());
    if (HasFailure()) return;

    int killed = 0, recoveries = 0, recoveries_killed = 0, most_restarts = 0, before_start = 0;
    int succeeded_at_kill = 0, locks_left = 0;
    std::vector<std::string> failures;
    for (int k = 0; k < rounds && failures.size() < 3; ++k) {
      sweep.Reset();
      pid_t pid = sweep.Start();
      // The kills spread a little past the expected end, so that the end of a run is met too. A
      // whole run that ends before its kill moves the expected end halfway to its own time: the
      // calibration may have been slowed (or sped up) by a test beside this one.
      double ran_for = 0;
      const int wait_status =
          KillAfter(pid, std::uniform_real_distribution<double>(0.0, 1.1 * span)(gen), &ran_for);
      if (WIFSIGNALED(wait_status)) ++killed;
      if (ran_for > 0 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) {
        span = (span + ran_for) / 2;
      }
      const std::string round = "round " + std::to_string(k);
      if (sweep.EarlierRunStands()) {
        ++before_start;  // killed before it reached the update directory
      } else if (!UpdateUnfinished(sweep.update_dir(), sweep.install()) &&
                 sweep.Status() == "succeeded\n") {
        // Finished, as an application reads it (a status beside the journal is not final yet).
        ++succeeded_at_kill;
        int lock_left = 0;
        const std::string difference = sweep.DifferenceFromNew(&lock_left);
        if (!difference.empty()) {
          failures.push_back(round + ": \"succeeded\" right after the kill, but not the new release:\n" +
                             difference + "log:\n" + sweep.Log());
        }
      }
      const int restarts = sweep.FinishLikeAnApplication(&gen, span, 12, &recoveries_killed);
      recoveries += restarts;
      most_restarts = std::max(most_restarts, restarts);
      if (sweep.EarlierRunStands()) continue;  // nothing happened: the application runs it again
      const std::string difference = sweep.DifferenceFromNew(&locks_left);
      if (sweep.Status() != "succeeded\n" || !difference.empty()) {
        failures.push_back(round + ": status \"" + sweep.Status() + "\", after " +
                           std::to_string(restarts) + " restarts:\n" + difference + "log:\n" +
                           sweep.Log());
      }
    }
    std::printf(
        "[ robustness ] kill sweep, %s: %d rounds over a %zu-file update (%.0f ms a run), %d "
        "updaters killed (%d before they reached the update directory, %d once finished), "
        "%d restarts of which %d were killed too (at most %d in one round), %d lock files left, "
        "%zu rounds not ending as the new release\n",
        signing.name, rounds, sweep.files(), span * 1000, killed, before_start, succeeded_at_kill,
        recoveries, recoveries_killed, most_restarts, locks_left, failures.size());
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_GT(killed, rounds / 2) << "too few kills landed while the updater ran";
  }
}

// The end of a run, where the outcome, the version record, the commit and the removal of the
// journal and backups meet: the updater is killed at each of its sync calls in turn, and at each of
// its last removals, then started again like an application would. Every case ends as exactly the
// new release with "succeeded", or, killed before its first change, as exactly the old release.
TEST(KillTest, KilledAtEachSyncAndLastRemovalEndsAsOneRelease) {
  const char kStrace[] = "/usr/bin/strace";
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "NOT run: strace is not installed";
  const char* kCalls[] = {"fsync", "fdatasync", "sync", "syncfs", "rename", "renameat",
                          "renameat2", "unlink", "unlinkat"};
  const int kLastRemovals = 8;
  for (const Signing& signing : kSignings) {
    SCOPED_TRACE(signing.name);
    Sweep sweep(signing);
    // A traced whole run: how often each thread makes each call.
    sweep.Reset();
    TempDir trace_dir;
    const std::string trace = trace_dir / "trace";
    std::string traced;
    for (const char* call : kCalls) traced += std::string(traced.empty() ? "" : ",") + call;
    Reap(sweep.Start({kStrace, "-f", "-qq", "-o", trace, "-e", "trace=" + traced}));
    ASSERT_EQ(sweep.Status(), "succeeded\n") << sweep.Log();
    std::map<std::string, std::map<std::string, int>> per_thread;  // call -> thread -> count
    std::istringstream lines(ReadFile(trace));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string thread, rest;
      fields >> thread >> rest;
      const std::string call = rest.substr(0, rest.find('('));
      if (rest.find('(') != std::string::npos) ++per_thread[call][thread];
    }
    // (call, n): kill the process at the n-th such call of a thread.
    std::vector<std::pair<std::string, int>> points;
    for (const auto& [call, threads] : per_thread) {
      int most = 0;
      for (const auto& [thread, count] : threads) most = std::max(most, count);
      const bool removal = call == "unlink" || call == "unlinkat";
      for (int n = removal ? std::max(1, most - kLastRemovals + 1) : 1; n <= most; ++n) {
        points.emplace_back(call, n);
      }
    }
    ASSERT_FALSE(points.empty());
    int old_release = 0, new_release = 0, locks_left = 0;
    std::vector<std::string> failures;
    for (const auto& [call, n] : points) {
      sweep.Reset();
      const int wait_status = Reap(sweep.Start(
          {kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
           "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)}));
      (void)wait_status;
      const int restarts = sweep.FinishLikeAnApplication(nullptr, 0, 12, nullptr);
      const std::string at = call + " #" + std::to_string(n) + " (" + std::to_string(restarts) +
                             " restarts): ";
      const std::string status = sweep.Status();
      int lock_left = 0;
      if (status == "succeeded\n" && sweep.DifferenceFromNew(&lock_left).empty() &&
          !sweep.EarlierRunStands()) {
        ++new_release;
        locks_left += lock_left;
      } else if (sweep.EarlierRunStands() && sweep.DifferenceFromOld().empty()) {
        ++old_release;  // killed before it touched anything
      } else {
        failures.push_back(at + "status \"" + status + "\"\n" + sweep.DifferenceFromNew() +
                           "log:\n" + sweep.Log());
      }
      if (FileExists(sweep.install() + "/" + kJournalName)) failures.push_back(at + "journal left");
    }
    std::printf("[ robustness ] kills at each sync and last removal, %s: %zu kill points, %d "
                "ended as the new release (%d with the lock file left), %d before the first "
                "change, %zu otherwise\n",
                signing.name, points.size(), new_release, locks_left, old_release,
                failures.size());
    EXPECT_TRUE(failures.empty()) << failures.size() << " cases, the first: " << failures.front();
  }
}

// Trial updates killed at any moment: while they apply the package, while the new version runs
// on trial (it confirms after a random delay, or never, and the trial ends after a second), and
// after it confirmed. Restarted like an application does (ordinary runs), every round ends as
// exactly one release, and the status says which: "succeeded" with the new release (the kill came
// before the trial began, so the restart applied the package again, or after the confirmation was
// recorded), or "failed: 11" with the old one (the trial had begun and was never confirmed, or its
// time passed), with nothing of the updater's left.
TEST(KillTest, KilledTrialsEndAsOneReleaseAndTheStatusSaysWhich) {
  const int rounds = static_cast<int>(EnvNumber("UPDATER_KILL_TRIAL_ROUNDS", 16));
  const unsigned seed = EnvNumber("UPDATER_KILL_SEED", std::random_device{}());
  std::printf("[ robustness ] trial kill seed %u (UPDATER_KILL_SEED repeats it), %d rounds each\n",
              seed, rounds);
  std::mt19937 gen(seed);
  for (const Signing& signing : {kSignings[0], kSignings[2]}) {
    SCOPED_TRACE(signing.name);
    Sweep sweep(signing);
    const double span = std::min(sweep.Calibrate(), sweep.Calibrate());
    if (HasFailure()) return;
    // The new version: confirms after $1 seconds when it runs on trial; "never" does not.
    const std::string callback = sweep.tools() + "/new-version";
    WriteFile(callback,
              "#!/bin/sh\n"
              "[ -n \"$UPDATER_TRIAL_FD\" ] || exit 0\n"
              "[ \"$1\" = never ] && exec sleep 3\n"
              "sleep \"$1\"\n"
              "printf 'confirm\\n' >&3 && read answer <&3\n",
              0755);
    std::map<std::string, int> endings;
    std::vector<std::string> failures;
    int locks_left = 0;
    for (int k = 0; k < rounds && failures.size() < 3; ++k) {
      sweep.Reset();
      const bool never = std::bernoulli_distribution(0.3)(gen);
      char delay[16];
      std::snprintf(delay, sizeof delay, "%.2f",
                    std::uniform_real_distribution<double>(0.0, 0.3)(gen));
      const pid_t pid = sweep.StartTrial(1, callback, {never ? "never" : delay});
      double ran_for = 0;
      const int wait_status = KillAfter(
          pid, std::uniform_real_distribution<double>(0.0, 1.2 * span + 1.4)(gen), &ran_for);
      const bool killed = WIFSIGNALED(wait_status);
      sweep.FinishLikeAnApplication(&gen, span, 12, nullptr);
      if (sweep.EarlierRunStands()) {
        ++endings["killed before it began"];
        continue;
      }
      const std::string status = sweep.Status();
      const bool kept = status == "succeeded\n";
      // A lock file that a kill left is no difference: the next run takes it over, as in the
      // sweeps above.
      const std::string difference =
          kept ? sweep.DifferenceFromNew(&locks_left) : sweep.DifferenceFromOld(&locks_left);
      ++endings[std::string(killed ? "killed, " : "ran to its end, ") +
                (kept ? "the new release" : "the old release")];
      if ((!kept && status != "failed: 11\n") || !difference.empty()) {
        failures.push_back("round " + std::to_string(k) + ": status \"" + status + "\":\n" +
                           difference + "log:\n" + sweep.Log());
      }
    }
    std::string summary;
    for (const auto& [ending, count] : endings) {
      summary += " " + std::to_string(count) + " " + ending + ";";
    }
    std::printf("[ robustness ] trial kills, %s (%.0f ms a run):%s %d lock files left\n",
                signing.name, span * 1000, summary.c_str(), locks_left);
    EXPECT_TRUE(failures.empty()) << failures.front();
  }
}

// A termination signal that comes while a trial update still applies its package (a logout, a
// shutdown): the new version is never started, since after a signal the updater starts nothing,
// and the update, which nothing can confirm then, is undone. The signal is sent while the worker
// sits in the sync before the journal's "trial" record, which strace holds up.
TEST(KillTest, ASignalBeforeTheTrialBeganStartsNoNewVersion) {
  const char kStrace[] = "/usr/bin/strace";
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "NOT run: strace is not installed";
  for (const Signing& signing : {kSignings[0], kSignings[2]}) {
    SCOPED_TRACE(signing.name);
    Sweep sweep(signing);
    sweep.Reset();
    const std::string started = sweep.tools() + "/started";
    std::remove(started.c_str());
    const std::string callback = sweep.tools() + "/new-version";
    WriteFile(callback,
              "#!/bin/sh\n"
              ": > '" + started + "'\n"
              "[ -n \"$UPDATER_TRIAL_FD\" ] || exit 0\n"
              "printf 'confirm\\n' >&3 && read answer <&3\n",
              0755);
    TempDir trace_dir;
    const std::string trace = trace_dir / "trace";
    const pid_t tracer =
        sweep.StartTrial(30, callback, {},
                         {kStrace, "-f", "-qq", "-o", trace, "-e", "trace=sync", "-e",
                          "inject=sync:delay_enter=1000000:when=1"});
    // The first sync of the run is the one before the "trial" record.
    pid_t thread = 0;
    for (int i = 0; i < 600 && thread == 0; ++i) {
      usleep(50 * 1000);
      const std::string text = FileExists(trace) ? ReadFile(trace) : "";
      const size_t at = text.find(" sync(");
      if (at != std::string::npos) thread = static_cast<pid_t>(std::atol(text.c_str()));
    }
    ASSERT_NE(thread, 0) << "the updater never reached its sync:\n" << sweep.Log();
    // The thread's process: the updater, whose main thread takes the signal.
    const std::string status = ReadFile("/proc/" + std::to_string(thread) + "/status");
    const size_t tgid = status.find("Tgid:");
    ASSERT_NE(tgid, std::string::npos);
    const pid_t updater = static_cast<pid_t>(std::atol(status.c_str() + tgid + 5));
    ASSERT_EQ(kill(updater, SIGTERM), 0);
    Reap(tracer);
    EXPECT_FALSE(FileExists(started)) << "the new version was started after the signal:\n"
                                      << sweep.Log();
    EXPECT_EQ(sweep.Status(), "failed: 11\n") << sweep.Log();
    EXPECT_EQ(sweep.DifferenceFromOld(), "") << sweep.Log();
    const std::string log = sweep.Log();
    size_t at = 0;
    for (const char* line : {"the new version did not start: the updater received signal 15 "
                             "before the new version confirmed\n",
                             "failed: 11\n",
                             "signal 15 received: the update ran to its end; no callback\n"}) {
      at = log.find(line, at);
      ASSERT_NE(at, std::string::npos) << "no line, in order: " << line << "log:\n" << log;
    }
  }
}

// A trial cut short whose rollback then fails at the next run (a file of the new release that
// cannot be removed): the log says that recovering failed and the journal stays, and it does not
// say that the release before is back.
TEST(KillTest, AFailedRecoveryOfATrialDoesNotSayTheOldReleaseIsBack) {
  Sweep sweep(kSignings[0]);
  sweep.Reset();
  const Snapshot old_files = TakeSnapshot(sweep.install());
  const std::string callback = sweep.tools() + "/never-confirms";
  WriteFile(callback, "#!/bin/sh\nexec sleep 30\n", 0755);
  const pid_t pid = sweep.StartTrial(30, callback, {});
  const std::string started = "trying the new version: " + callback + " runs as process ";
  std::string log;
  for (int i = 0; i < 600 && log.find(started) == std::string::npos; ++i) {
    usleep(50 * 1000);
    log = sweep.Log();
  }
  ASSERT_NE(log.find(started), std::string::npos) << log;
  kill(pid, SIGKILL);
  Reap(pid);
  const pid_t new_version = static_cast<pid_t>(std::atol(log.c_str() + log.find(started) +
                                                         started.size()));
  if (new_version > 0) kill(-new_version, SIGKILL);
  // A file that the update made, in a directory that then refuses its removal.
  std::string made;
  for (const auto& [path, state] : TakeSnapshot(sweep.install())) {
    if (old_files.count(path) == 0 && path.find('/') != std::string::npos &&
        path.rfind(".updater", 0) != 0 && path.find(".zel-backup") == std::string::npos) {
      made = path;
      break;
    }
  }
  ASSERT_FALSE(made.empty());
  const std::string dir = sweep.install() + "/" + made.substr(0, made.rfind('/'));
  if (RunProgram({"/usr/bin/chattr", "+i", dir}).exit_code != 0) {
    GTEST_SKIP() << "NOT run: chattr +i is refused here";
  }
  Reap(sweep.Start());
  const bool released = RunProgram({"/usr/bin/chattr", "-i", dir}).exit_code == 0;
  log = sweep.Log();
  EXPECT_NE(log.find("recovering the interrupted update failed; the journal stays\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("the release before it is back"), std::string::npos) << log;
  EXPECT_TRUE(FileExists(sweep.install() + "/.updater-journal"));
  ASSERT_TRUE(released);
  // Once the file can go, the next run finishes the rollback and says so.
  Reap(sweep.Start());
  EXPECT_NE(sweep.Log().find("the interrupted update was on trial, and its new version had not "
                             "confirmed: the release before it is back\n"),
            std::string::npos)
      << sweep.Log();
  EXPECT_EQ(sweep.Status(), "failed: 11\n") << sweep.Log();
  EXPECT_EQ(sweep.DifferenceFromOld(), "");
}

}  // namespace
