// Power cuts: the updater (and tov release) run on powercut_fs, a FUSE file system that loses
// every change that was not synced when the power is cut (tests/robustness/powercut_fs/MODEL.md).
// The power is cut at each sync call of a whole run in turn (the process is killed at the call,
// before it takes effect, then the power goes), at random moments, and with a random part of the
// unsynced changes kept; then the file system is mounted again and the updater started again as an
// application would. Every round must end as exactly the old or the new release, with a status
// that says which, and nothing of the updater's left behind.
//
// The tests need root (or mount rights), /dev/fuse and libfuse3 at build time; otherwise they say
// "NOT run" and skip. UPDATER_POWER_SEED repeats the random rounds.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/guards.h"
#include "robustness_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace robustness;
using Clock = std::chrono::steady_clock;

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

// Whether FUSE can be used here; otherwise the reason.
std::string FuseMissing() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not there or not usable";
  return "";
}

constexpr char kStrace[] = "/usr/bin/strace";
const char* const kSyncCalls[] = {"fsync", "fdatasync", "sync", "syncfs"};

// Counts the sync calls of a traced run: per call, the most any one thread made (strace counts
// the calls of each thread on its own when injecting).
std::vector<std::pair<std::string, int>> CutPoints(const std::string& trace) {
  std::map<std::string, std::map<std::string, int>> per_thread;
  std::istringstream lines(ReadFile(trace));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string thread, rest;
    fields >> thread >> rest;
    if (rest.find('(') == std::string::npos) continue;
    ++per_thread[rest.substr(0, rest.find('('))][thread];
  }
  std::vector<std::pair<std::string, int>> points;
  for (const auto& [call, threads] : per_thread) {
    int most = 0;
    for (const auto& [thread, count] : threads) most = std::max(most, count);
    for (int n = 1; n <= most; ++n) points.emplace_back(call, n);
  }
  return points;
}

// The prefix that runs a program under strace and kills it on entering the `n`-th `call` of a
// thread (before the call takes effect).
std::vector<std::string> KillAt(const std::string& call, int n) {
  return {kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
          "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)};
}

std::string TracedCalls() {
  std::string calls;
  for (const char* call : kSyncCalls) calls += std::string(calls.empty() ? "" : ",") + call;
  return calls;
}

// --- the model itself ---

struct ModelCase {
  const char* name;
  // Run on the mounted file system (`m` is its root) before the cut.
  void (*act)(const std::string& m);
  // What stands after the cut: path -> content ("<none>" for nothing there).
  std::map<std::string, std::string> after;
};

void WriteAt(const std::string& path, const std::string& data, bool sync_file) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid()) << path;
  ASSERT_EQ(write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  if (sync_file) {
    ASSERT_EQ(fsync(fd.get()), 0);
  }
}
void SyncDir(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(fsync(fd.get()), 0) << path;
}

const ModelCase kModelCases[] = {
    {"a write never synced is lost",
     [](const std::string& m) { WriteAt(m + "/d/old", "changed", false); },
     {{"d/old", "old"}}},
    {"a new file synced, its directory not: gone",
     [](const std::string& m) { WriteAt(m + "/d/new", "new", true); },
     {{"d/new", "<none>"}, {"d/old", "old"}}},
    {"a new file's directory synced, the file not: empty",
     [](const std::string& m) {
       WriteAt(m + "/d/new", "new", false);
       SyncDir(m + "/d");
     },
     {{"d/new", ""}}},
    {"both synced: there",
     [](const std::string& m) {
       WriteAt(m + "/d/new", "new", true);
       SyncDir(m + "/d");
     },
     {{"d/new", "new"}}},
    {"a removal and a rename undone without a sync of the directory",
     [](const std::string& m) {
       unlink((m + "/d/old").c_str());
       rename((m + "/d/keep").c_str(), (m + "/d/moved").c_str());
     },
     {{"d/old", "old"}, {"d/keep", "keep"}, {"d/moved", "<none>"}}},
    {"a hard link and a rename kept by a sync of the directory",
     [](const std::string& m) {
       link((m + "/d/old").c_str(), (m + "/d/link").c_str());
       rename((m + "/d/keep").c_str(), (m + "/d/old").c_str());
       SyncDir(m + "/d");
     },
     {{"d/link", "old"}, {"d/old", "keep"}, {"d/keep", "<none>"}}},
    {"a new directory synced in its parent only: empty",
     [](const std::string& m) {
       mkdir((m + "/d/sub").c_str(), 0755);
       WriteAt(m + "/d/sub/f", "f", true);
       SyncDir(m + "/d");
     },
     {{"d/sub/f", "<none>"}}},
    {"sync keeps everything",
     [](const std::string& m) {
       mkdir((m + "/d/sub").c_str(), 0755);
       WriteAt(m + "/d/sub/f", "f", false);
       WriteAt(m + "/d/old", "changed", false);
       int fd = open((m + "/.powercut-sync").c_str(), O_RDONLY | O_CLOEXEC);
       close(fd);
     },
     {{"d/sub/f", "f"}, {"d/old", "changed"}}},
};

TEST(PowerCutTest, TheFileSystemKeepsOnlyWhatWasSynced) {
  if (std::string why = FuseMissing(); !why.empty()) GTEST_SKIP() << "NOT run: " << why;
  for (const ModelCase& c : kModelCases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    const std::string disk = base / "disk", mnt = base / "mnt";
    WriteTree(disk, {{"d/old", {"old", 0644}}, {"d/keep", {"keep", 0644}}});
    mkdir(mnt.c_str(), 0755);
    PowerCutFs fs;
    std::string why;
    if (!fs.Start(disk, mnt, &why)) GTEST_SKIP() << "NOT run: " << why;
    struct stat before;
    ASSERT_EQ(stat((mnt + "/d/old").c_str(), &before), 0);
    c.act(mnt);
    ASSERT_NE(fs.Cut(0, 1), "");
    for (const auto& [path, content] : c.after) {
      const std::string p = mnt + "/" + path;
      EXPECT_EQ(FileExists(p) ? ReadFile(p) : "<none>", content) << path;
    }
    // Inode numbers are the disk's: they survive the cut.
    struct stat after;
    if (stat((mnt + "/d/link").c_str(), &after) == 0) {
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
  }
}

// --- the updater ---

struct Signing {
  const char* name;
  bool sign;
  const char* record_before;  // the old release's ".updater-version", or null
};
const Signing kSignings[] = {
    {"unsigned", false, nullptr},
    {"signed, from a recorded version", true, "app=sweep version=1.0\n"},
};
const char kSweepComment[] = "tov-release 1 app=sweep version=2.0 base=1.0 kind=delta";
const char kRecordAfter[] = "app=sweep version=2.0\n";
const char kMinisign[] = "/usr/bin/minisign";

// An installation and its update directory on powercut_fs, the package between two releases, and
// the updater that applies it (the built one, or a copy with a trusted key beside it, off the
// file system under test).
class PowerSweep {
 public:
  // `files` of each kind (MakeTreePackage).
  explicit PowerSweep(const Signing& signing, int files = 60)
      : disk_(base_ / "disk"), mnt_(base_ / "mnt"), install_(mnt_ + "/install"),
        update_dir_(mnt_ + "/update") {
    mkdir(disk_.c_str(), 0755);
    mkdir(mnt_.c_str(), 0755);
    const TreePair pair = MakeTreePackage(package_.path(), files, 11);
    before_ = pair.old_tree;
    for (const auto& [path, state] : pair.new_tree) {
      expected_[path] = {state.content, state.mode};
    }
    if (signing.record_before) before_[".updater-version"] = {signing.record_before, 0644};
    if (!signing.sign) return;
    updater_ = SignedUpdater(tools_.path(), package_ / "update.tov", kSweepComment);
    expected_[".updater-version"] = {kRecordAfter, 0644};
  }

  // The old release installed anew and the update directory as an earlier successful run left
  // it, all on disk; then the file system is mounted.
  bool Reset(std::string* why) {
    fs_.Stop();
    RemoveTree(disk_);
    WriteTree(disk_ + "/install", before_);
    WriteFile(disk_ + "/update/update.status", "succeeded\n");
    WriteFile(disk_ + "/update/update.log", "an earlier run\n");
    for (const char* name : {"update.tov", "update.tov.minisig"}) {
      if (FileExists(package_ / name))
        WriteFile(disk_ + "/update/" + name, ReadFile(package_ / name));
    }
    return fs_.Start(disk_, mnt_, why);
  }
  pid_t Start(const std::vector<std::string>& prefix = {}) const {
    return StartUpdater(update_dir_, install_, {}, fs_.Environment(), "0", updater_, prefix);
  }
  // Starts the updater with `extra_env` beside the file system's environment; with `new_version`,
  // on trial, with that program as the new version.
  pid_t StartWith(const std::vector<std::string>& extra_env,
                  const std::string& new_version = "") const {
    std::vector<std::string> env = fs_.Environment();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    if (new_version.empty()) return StartUpdater(update_dir_, install_, {}, env, "0", updater_);
    const std::string wrapper = tools_ / "trial";
    if (!FileExists(wrapper)) {
      // The option stands before the updater's own arguments, where StartUpdater puts none.
      WriteFile(wrapper,
                "#!/bin/sh\nexec '" + updater() + "' --trial=20 -- \"$@\"\n", 0755);
    }
    return StartUpdater(update_dir_, install_, {install_, new_version}, env, "0", wrapper);
  }
  const std::string& install() const { return install_; }
  std::string tools() const { return tools_.path(); }
  std::string updater() const { return updater_.empty() ? UpdaterBinary() : updater_; }
  PowerCutFs& fs() { return fs_; }
  std::vector<std::string> fs_environment() const { return fs_.Environment(); }
  std::string Status() const {
    return FileExists(update_dir_ + "/update.status") ? ReadFile(update_dir_ + "/update.status")
                                                       : "<none>";
  }
  std::string Log() const {
    return FileExists(update_dir_ + "/update.log") ? ReadFile(update_dir_ + "/update.log") : "";
  }
  bool EarlierRunStands() const {
    return Status() == "succeeded\n" && Log() == "an earlier run\n";
  }
  // Starts the updater again while the update has not finished, as an application does.
  int FinishLikeAnApplication(int limit) const {
    int restarts = 0;
    while (UpdateUnfinished(update_dir_, install_) && restarts < limit) {
      ++restarts;
      Reap(Start());
    }
    return restarts;
  }
  // How the installation differs from `release`; an empty lock file, which the next run takes
  // over, is counted in *locks_left instead.
  std::string DifferenceFrom(const Snapshot& release, int* locks_left) const {
    Snapshot now = TakeSnapshot(install_);
    auto lock = now.find(".updater-lock");
    if (lock != now.end() && lock->second == FileState{"", 0600}) {
      if (locks_left) ++*locks_left;
      now.erase(lock);
    }
    return DescribeDifference(release, now);
  }
  const Snapshot& old_release() const { return before_; }
  const Snapshot& new_release() const { return expected_; }
  size_t files() const { return expected_.size(); }

  // Judges a round once the application is done: "new", "old", or what went wrong.
  std::string Outcome(int* locks_left) const {
    const std::string status = Status();
    if (FileExists(install_ + "/" + kJournalName)) return "the journal is left";
    if (status == "succeeded\n" && !EarlierRunStands() &&
        DifferenceFrom(new_release(), locks_left).empty()) {
      return "new";
    }
    // Cut before the run had cleared the earlier status: nothing of it reached the disk.
    if (EarlierRunStands() && DifferenceFrom(old_release(), locks_left).empty()) return "old";
    return "status \"" + status + "\"; against the new release:\n" +
           DifferenceFrom(new_release(), nullptr) + "log:\n" + Log();
  }

 private:
  TempDir base_, package_, tools_;
  std::string disk_, mnt_, install_, update_dir_, updater_;
  Snapshot before_, expected_;
  PowerCutFs fs_;
};

// The power cut at each sync call of a whole update in turn (every unsynced change lost), then
// at random sync calls with a random part of the unsynced changes kept, and at random moments:
// after each, the file system comes back and the updater is started again like an application
// would, until the update has finished. Every round ends as the new release with "succeeded", or,
// cut before the run reached the update directory, as the old release with the earlier status.
TEST(PowerCutTest, UpdatesCutAtEachSyncEndAsOneRelease) {
  if (std::string why = FuseMissing(); !why.empty()) GTEST_SKIP() << "NOT run: " << why;
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "NOT run: strace is not installed";
  const unsigned seed = EnvNumber("UPDATER_POWER_SEED", std::random_device{}());
  const int random_rounds = static_cast<int>(EnvNumber("UPDATER_POWER_RANDOM_ROUNDS", 6));
  std::printf("[ robustness ] power cut seed %u (UPDATER_POWER_SEED repeats it)\n", seed);
  std::mt19937 gen(seed);
  for (const Signing& signing : kSignings) {
    SCOPED_TRACE(signing.name);
    PowerSweep sweep(signing);
    std::string why;
    if (!sweep.Reset(&why)) GTEST_SKIP() << "NOT run: " << why;
    // A traced whole run: its sync calls are the cut points.
    TempDir trace_dir;
    const std::string trace = trace_dir / "trace";
    const auto start = Clock::now();
    Reap(sweep.Start(
        {kStrace, "-f", "-qq", "--seccomp-bpf", "-o", trace, "-e", "trace=" + TracedCalls()}));
    const double span = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(sweep.Status(), "succeeded\n") << sweep.Log();
    ASSERT_EQ(sweep.DifferenceFrom(sweep.new_release(), nullptr), "");
    const auto points = CutPoints(trace);
    ASSERT_FALSE(points.empty());

    std::map<std::string, int> outcomes;  // "new", "old", or a failure
    int locks_left = 0, most_restarts = 0, not_stopped = 0;
    long dropped = 0, kept = 0;
    std::vector<std::string> failures;
    auto round = [&](const std::string& at, const std::vector<std::string>& prefix,
                     double kill_after, double keep) {
      if (!sweep.Reset(&why)) {
        failures.push_back(at + ": " + why);
        return;
      }
      const pid_t pid = sweep.Start(prefix);
      if (kill_after >= 0) {
        usleep(static_cast<useconds_t>(kill_after * 1e6));
        kill(pid, SIGKILL);
      }
      if (!WIFSIGNALED(Reap(pid))) {
        if (kill_after < 0) failures.push_back(at + ": the run was not stopped there");
        ++not_stopped;
      }
      const std::string cut = sweep.fs().Cut(keep, static_cast<unsigned>(gen()));
      long d = 0, k = 0;
      if (std::sscanf(cut.c_str(), "cut %ld %ld", &d, &k) != 2) {
        failures.push_back(at + ": the power cut failed");
        return;
      }
      dropped += d;
      kept += k;
      const int restarts = sweep.FinishLikeAnApplication(12);
      most_restarts = std::max(most_restarts, restarts);
      const std::string outcome = sweep.Outcome(&locks_left);
      if (outcome == "new" || outcome == "old") {
        ++outcomes[outcome];
      } else {
        ++outcomes["neither"];
        failures.push_back(at + " (" + std::to_string(restarts) + " restarts): " + outcome);
      }
    };
    for (const auto& [call, n] : points) {
      round("cut at " + call + " #" + std::to_string(n), KillAt(call, n), -1, 0.0);
    }
    std::uniform_int_distribution<size_t> pick(0, points.size() - 1);
    std::uniform_real_distribution<double> moment(0.0, span);
    for (int r = 0; r < random_rounds; ++r) {
      const auto& [call, n] = points[pick(gen)];
      round("cut at " + call + " #" + std::to_string(n) + ", half kept", KillAt(call, n), -1, 0.5);
      const double at = moment(gen);
      round("cut at " + std::to_string(static_cast<int>(at * 1000)) + " ms", {}, at,
            r % 2 ? 0.5 : 0.0);
    }
    std::printf(
        "[ robustness ] power cuts, %s: %zu-file update (%.0f ms a traced run), %zu cut points "
        "(each sync call) + %d at random sync calls keeping half of the unsynced changes + %d at "
        "random moments; %d rounds ended as the new release, %d as the old one (cut before the "
        "run reached the update directory), %d otherwise; %ld unsynced changes lost, %ld kept; "
        "at most %d restarts; %d lock files left; %d runs ended before their cut\n",
        signing.name, sweep.files(), span * 1000, points.size(), random_rounds, random_rounds,
        outcomes["new"], outcomes["old"], outcomes["neither"], dropped, kept, most_restarts,
        locks_left, not_stopped);
    EXPECT_TRUE(failures.empty()) << failures.size() << " rounds, the first: " << failures.front();
  }
}

#ifdef POWERCUT_UPDATECTL_BINARY
// After a power cut in the middle of an update: settles it, with "updatectl recover" (`by_recover`)
// or by starting the updater again as an application does, and judges the installation. "recovered:
// new", "recovered: old" (the installation is that release, and recover's report says which), "new,
// succeeded", "old, failed: N"; otherwise what went wrong. *log is the log of the last run.
std::string SettleAndJudge(const PowerSweep& sweep, bool by_recover, std::string* log) {
  int locks = 0;
  if (by_recover) {
    RunOptions options;
    options.env = sweep.fs_environment();
    RunResult r = RunProgram(
        {POWERCUT_UPDATECTL_BINARY, "recover", "--updater", sweep.updater(), sweep.install()},
        options);
    *log = r.out + r.err;
    const bool had_journal = r.out.find("nothing to recover") == std::string::npos;
    const bool completed = r.out.find("had completed") != std::string::npos;
    const std::string to_old = sweep.DifferenceFrom(sweep.old_release(), &locks);
    const std::string to_new = sweep.DifferenceFrom(sweep.new_release(), &locks);
    if (r.exit_code != 0 || FileExists(sweep.install() + "/" + kJournalName)) {
      return "recover failed (" + std::to_string(r.exit_code) + "): " + r.out + r.err;
    }
    if (to_new.empty() && (completed || !had_journal)) return "recovered: new";
    if (to_old.empty() && !completed) return "recovered: old";
    return "recover said \"" + r.out + "\"; against the old release:\n" + to_old +
           "against the new one:\n" + to_new;
  }
  const int restarts = sweep.FinishLikeAnApplication(12);
  *log = sweep.Log();
  const std::string status = sweep.Status();
  if (FileExists(sweep.install() + "/" + kJournalName)) return "the journal is left";
  if (status == "succeeded\n" && sweep.DifferenceFrom(sweep.new_release(), &locks).empty()) {
    return "new, succeeded";
  }
  if (status.rfind("failed: ", 0) == 0 &&
      sweep.DifferenceFrom(sweep.old_release(), &locks).empty()) {
    return "old, " + status.substr(0, status.size() - 1);
  }
  return "after " + std::to_string(restarts) + " restarts, status \"" + status +
         "\"; against the old release:\n" + sweep.DifferenceFrom(sweep.old_release(), nullptr) +
         "against the new one:\n" + sweep.DifferenceFrom(sweep.new_release(), nullptr);
}

bool Settled(const std::string& outcome) {
  return outcome.rfind("recovered: ", 0) == 0 || outcome.rfind("new, ", 0) == 0 ||
         outcome.rfind("old, ", 0) == 0;
}

// The rounds of a sweep whose runs are settled and judged (SettleAndJudge): how many ended in
// each settled outcome, and what went wrong in the others.
struct JudgedRounds {
  std::map<std::string, int> outcomes;
  std::vector<std::string> failures;

  void Judge(const PowerSweep& sweep, bool by_recover, const std::string& at) {
    std::string log;
    const std::string outcome = SettleAndJudge(sweep, by_recover, &log);
    if (Settled(outcome)) {
      ++outcomes[outcome];
    } else {
      failures.push_back(at + ": " + outcome + "log:\n" + log);
    }
  }

  // Prints the tally of the `rounds` rounds of `what` and fails the test on any failure.
  void Report(const char* what, int rounds) const {
    std::string summary;
    for (const auto& [outcome, count] : outcomes) {
      summary += " " + std::to_string(count) + " " + outcome + ";";
    }
    std::printf("[ robustness ] %s: %d rounds:%s %zu otherwise\n", what, rounds, summary.c_str(),
                failures.size());
    EXPECT_TRUE(failures.empty()) << failures.size() << " rounds, the first: " << failures.front();
  }
};
#endif

// The sync of the journal's commit record fails (EIO), the record lost with it or on disk all the
// same, and what follows is cut short by a power cut at each of its sync calls in turn (every
// unsynced change lost, or every one kept, as a plain kill leaves them), also where the commit
// cannot be taken back from the journal either: for a plain update and a trial's confirmation, of
// an unsigned and of a signed, versioned package. The next run, of the updater as an application
// starts it or of "updatectl recover", ends as exactly the old release or exactly the new one, and
// says which. An update must never be completed over a tree that its rollback had begun to put
// back.
TEST(PowerCutTest, CommitSyncFailedThenCutAtEachSyncEndsAsOneRelease) {
  if (std::string why = FuseMissing(); !why.empty()) GTEST_SKIP() << "NOT run: " << why;
#ifdef POWERCUT_UPDATECTL_BINARY
  struct Fault {
    const char* name;
    const char* mode;  // POWERCUT_COMMIT_FAULT of sync_notice
    bool stays;        // the journal's later syncs fail too: the commit cannot be taken back
  };
  const Fault kFaults[] = {{"the commit lost", "lost", false},
                           {"the commit on disk", "written", false},
                           {"the commit lost, not taken back", "lost", true},
                           {"the commit on disk, not taken back", "written", true}};
  int rounds = 0;
  JudgedRounds judged;
  std::vector<std::string>& failures = judged.failures;
  for (const Signing& signing : kSignings) {
    PowerSweep sweep(signing, 4);
    const std::string new_version = sweep.tools() + "/new-version";
    WriteFile(new_version,
              "#!/bin/sh\n[ -n \"$UPDATER_TRIAL_FD\" ] || exit 0\n"
              "printf 'confirm\\n' >&3 && read answer <&3\n",
              0755);
    for (const bool trial : {false, true}) {
      for (const Fault& fault : kFaults) {
        const std::string config = std::string(signing.name) + (trial ? ", on trial" : "") +
                                   ", " + fault.name;
        SCOPED_TRACE(config);
        TempDir scratch;
        const std::string trace = scratch / "trace";
        auto env = [&](int kill_at) {
          std::vector<std::string> e = {std::string("POWERCUT_COMMIT_FAULT=") + fault.mode,
                                        "POWERCUT_SYNC_TRACE=" + trace};
          if (fault.stays) e.push_back("POWERCUT_COMMIT_FAULT_STAYS=1");
          if (kill_at > 0) e.push_back("POWERCUT_KILL_AT=" + std::to_string(kill_at));
          return e;
        };
        // A whole run with the fault: its sync calls after the failed one are the cut points.
        std::string why;
        if (!sweep.Reset(&why)) GTEST_SKIP() << "NOT run: " << why;
        std::remove(trace.c_str());
        Reap(sweep.StartWith(env(0), trial ? new_version : ""));
        const std::string log = sweep.Log();
        ASSERT_NE(log.find("writing the journal failed: " + std::to_string(EIO) + "\n"),
                  std::string::npos)
            << log;
        ASSERT_EQ(sweep.Status(), "failed: 7\n") << log;
        if (fault.stays) {
          // Nothing undone: the complete new release stands with its journal, for the next run.
          EXPECT_NE(log.find("the commit may be on disk: nothing is undone"), std::string::npos)
              << log;
          EXPECT_TRUE(FileExists(sweep.install() + "/" + kJournalName));
        } else {
          EXPECT_NE(log.find("the journal's commit record was taken back"), std::string::npos)
              << log;
          EXPECT_FALSE(FileExists(sweep.install() + "/" + kJournalName));
          EXPECT_EQ(sweep.DifferenceFrom(sweep.old_release(), nullptr), "") << log;
        }
        const std::string calls = FileExists(trace) ? ReadFile(trace) : "";
        const int points = static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
        ASSERT_GT(points, 0);
        std::printf("[ robustness ] %s: %d sync calls after the failed one\n", config.c_str(),
                    points);
        // Cut at each sync call after the failed one, and after the run's end (0).
        // Both ways at the first points and the last (where the commit is taken back, and the
        // run's end), one or the other in between.
        for (int k = 0; k <= points; ++k) {
          const bool both = k <= 3 || k == points;
          for (const double keep : {0.0, 1.0}) {
            if (!both && (keep > 0) != (k % 2 == 1)) continue;
            const std::string at = config + ", cut at sync " + std::to_string(k) + " of " +
                                   std::to_string(points) + (keep > 0 ? ", all kept" : "");
            ++rounds;
            if (!sweep.Reset(&why)) {
              failures.push_back(at + ": " + why);
              continue;
            }
            std::remove(trace.c_str());
            const int wait_status = Reap(sweep.StartWith(env(k), trial ? new_version : ""));
            if ((k > 0) != (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL)) {
              failures.push_back(at + ": the run was not stopped there");
              continue;
            }
            if (sweep.fs().Cut(keep, static_cast<unsigned>(k)).empty()) {
              failures.push_back(at + ": the power cut failed");
              continue;
            }
            judged.Judge(sweep, rounds % 2 == 0, at);
          }
        }
      }
    }
  }
  judged.Report("a failed commit sync, then a power cut", rounds);
#else
  GTEST_SKIP() << "NOT run: powercut_fs was not built (libfuse3 was not found)";
#endif
}

// A run whose commit's sync failed, with the record on disk all the same, took the record back
// from the journal and was killed before that reached the disk: the journal as read has no commit,
// the disk still has it. The recovery that follows (the updater on an empty update directory of
// its own, as "updatectl recover" runs it) rolls the update back, and a power cut at each of its
// sync calls must not leave that commit on disk over a tree that the rollback has begun to put
// back: what settles the update afterwards ends as exactly one release.
TEST(PowerCutTest, RecoveryAfterATakenBackCommitCutAtEachSyncEndsAsOneRelease) {
  if (std::string why = FuseMissing(); !why.empty()) GTEST_SKIP() << "NOT run: " << why;
#ifdef POWERCUT_UPDATECTL_BINARY
  int rounds = 0;
  JudgedRounds judged;
  std::vector<std::string>& failures = judged.failures;
  for (const Signing& signing : kSignings) {
    PowerSweep sweep(signing, 4);
    const std::string new_version = sweep.tools() + "/new-version";
    WriteFile(new_version,
              "#!/bin/sh\n[ -n \"$UPDATER_TRIAL_FD\" ] || exit 0\n"
              "printf 'confirm\\n' >&3 && read answer <&3\n",
              0755);
    for (const bool trial : {false, true}) {
      const std::string config = std::string(signing.name) + (trial ? ", on trial" : "");
      SCOPED_TRACE(config);
      TempDir scratch;
      const std::string trace = scratch / "trace", empty = scratch / "update";
      mkdir(empty.c_str(), 0700);
      // The run killed at its first sync after the failed one: the commit's taking back.
      auto taken_back = [&](std::string* why) {
        if (!sweep.Reset(why)) return false;
        const int wait_status = Reap(sweep.StartWith(
            {"POWERCUT_COMMIT_FAULT=written", "POWERCUT_KILL_AT=1"}, trial ? new_version : ""));
        const std::string journal = sweep.install() + "/" + kJournalName;
        if (!WIFSIGNALED(wait_status) || !FileExists(journal) ||
            ReadFile(journal).find("\ncommit\n") != std::string::npos) {
          *why = "the run was not stopped with its commit taken back:\n" + sweep.Log();
          return false;
        }
        return true;
      };
      auto recover = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> env = sweep.fs_environment();
        env.insert(env.end(), extra.begin(), extra.end());
        return Reap(StartUpdater(empty, sweep.install(), {}, env, "0", sweep.updater()));
      };
      std::string why;
      ASSERT_TRUE(taken_back(&why)) << why;
      std::remove(trace.c_str());
      recover({"POWERCUT_SYNC_TRACE=" + trace});
      ASSERT_EQ(sweep.DifferenceFrom(sweep.old_release(), nullptr), "");
      const std::string calls = FileExists(trace) ? ReadFile(trace) : "";
      const int points = static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
      ASSERT_GT(points, 0);
      std::printf("[ robustness ] %s: the recovery makes %d sync calls\n", config.c_str(), points);
      for (int m = 1; m <= points; ++m) {
        const std::string at = config + ", the recovery cut at sync " + std::to_string(m) +
                               " of " + std::to_string(points);
        ++rounds;
        if (!taken_back(&why)) {
          failures.push_back(at + ": " + why);
          continue;
        }
        if (!WIFSIGNALED(recover({"POWERCUT_KILL_AT=" + std::to_string(m)}))) {
          failures.push_back(at + ": the recovery was not stopped there");
          continue;
        }
        if (sweep.fs().Cut(0.0, static_cast<unsigned>(m)).empty()) {
          failures.push_back(at + ": the power cut failed");
          continue;
        }
        judged.Judge(sweep, m % 2 == 1, at);
      }
    }
  }
  judged.Report("a recovery after a commit taken back, cut at each sync", rounds);
#else
  GTEST_SKIP() << "NOT run: powercut_fs was not built (libfuse3 was not found)";
#endif
}

// --- tov release ---

constexpr char kJq[] = "/usr/bin/jq";

#ifdef POWERCUT_TOV_BINARY
// What the feed in `out` says, once the power has come back: "none", or its version once every
// package (and signature) it names is there whole; otherwise what is wrong.
// Runs `round` (a name for the cut, the call and its number, the share of unsynced changes
// kept) at each cut point with nothing kept, then at `random_rounds` points picked at random
// keeping half.
void CutAtEachPoint(
    const std::vector<std::pair<std::string, int>>& points, int random_rounds, std::mt19937* gen,
    const std::function<void(const std::string&, const std::string&, int, double)>& round) {
  for (const auto& [call, n] : points) {
    round("cut at " + call + " #" + std::to_string(n), call, n, 0.0);
  }
  std::uniform_int_distribution<size_t> pick(0, points.size() - 1);
  for (int r = 0; r < random_rounds; ++r) {
    const auto& [call, n] = points[pick(*gen)];
    round("cut at " + call + " #" + std::to_string(n) + ", half kept", call, n, 0.5);
  }
}

// Whether `out` holds a work directory of tov release (".tov-release-*").
bool WorkDirectoryLeft(const std::string& out) {
  DIR* dir = opendir(out.c_str());
  if (!dir) return false;
  bool left = false;
  while (struct dirent* entry = readdir(dir)) {
    left |= std::strncmp(entry->d_name, ".tov-release-", 13) == 0;
  }
  closedir(dir);
  return left;
}

std::string JudgeFeed(const std::string& out) {
  const std::string feed = out + "/release.json";
  if (!FileExists(feed)) return "none";
  RunResult listed = RunProgram(
      {kJq, "-r", ".version, (.packages[] | \"\\(.file) \\(.size) \\(.sha256) \\(.signature)\")",
       feed});
  if (listed.exit_code != 0) return "the feed is no JSON: " + ReadFile(feed);
  std::istringstream lines(listed.out);
  std::string version;
  std::getline(lines, version);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string file, size, sha256, signature;
    fields >> file >> size >> sha256 >> signature;
    const std::string path = out + "/" + file;
    if (!FileExists(path)) return "the feed names " + file + ", which is missing";
    const std::string data = ReadFile(path);
    RunResult sum = RunProgram({"/usr/bin/sha256sum", path});
    if (std::to_string(data.size()) != size || sum.out.substr(0, 64) != sha256) {
      return "the feed names " + file + ", which is incomplete (" + std::to_string(data.size()) +
             " bytes of " + size + ")";
    }
    if (signature != "null" && (!FileExists(out + "/" + signature) ||
                                ReadFile(out + "/" + signature).empty())) {
      return "the feed names " + signature + ", which is missing or empty";
    }
  }
  return version;
}
#endif

// tov release writing a new release over an earlier one in its output directory, the power cut at
// each of its sync calls in turn and at random ones keeping part of the unsynced changes: the feed
// that the power cut leaves is the earlier one, the new one, or none, and every package and
// signature it names is there whole. tov release run again then writes the new release.
TEST(PowerCutTest, ReleaseCutAtEachSyncNeverNamesAnIncompletePackage) {
  if (std::string why = FuseMissing(); !why.empty()) GTEST_SKIP() << "NOT run: " << why;
  if (access(kStrace, X_OK) != 0 || access(kJq, X_OK) != 0) {
    GTEST_SKIP() << "NOT run: strace or jq is not installed";
  }
#ifdef POWERCUT_TOV_BINARY
  const unsigned seed = EnvNumber("UPDATER_POWER_SEED", std::random_device{}());
  std::mt19937 gen(seed);
  TempDir trees, base, keys;
  Snapshot v1, v2;
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    v1["bin/f" + n] = {RandomBytes(3000 + 100 * i, 300 + i), 0644};
    v2["bin/f" + n] = {v1["bin/f" + n].content + "changed " + n, 0644};
    v2["new/g" + n] = {RandomBytes(2000, 400 + i), 0644};
  }
  WriteTree(trees / "1.0", v1);
  WriteTree(trees / "2.0", v2);
  RunResult made =
      RunProgram({kMinisign, "-G", "-W", "-f", "-p", keys / "k.pub", "-s", keys / "k.sec"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string disk = base / "disk", mnt = base / "mnt";
  mkdir(mnt.c_str(), 0755);
  auto release = [&](const std::string& out, const std::string& version,
                     const std::vector<std::string>& prefix, const std::vector<std::string>& env) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {POWERCUT_TOV_BINARY, "release", "-j", "1", "--name", "app", "--sign",
                             keys / "k.sec", version, trees / version, out});
    if (version == "2.0") argv.insert(argv.end(), {"1.0", trees / "1.0"});
    RunOptions options;
    options.env = env;
    return RunProgram(argv, options);
  };
  PowerCutFs fs;
  auto reset = [&](std::string* why) {
    fs.Stop();
    RemoveTree(disk);
    mkdir(disk.c_str(), 0755);
    RunResult first = release(disk + "/out", "1.0", {}, {});
    EXPECT_EQ(first.exit_code, 0) << first.err;
    return fs.Start(disk, mnt, why);
  };
  std::string why;
  if (!reset(&why)) GTEST_SKIP() << "NOT run: " << why;
  const std::string out = mnt + "/out";
  ASSERT_EQ(JudgeFeed(out), "1.0");
  TempDir trace_dir;
  RunResult traced = release(out, "2.0",
                             {kStrace, "-f", "-qq", "--seccomp-bpf", "-o", trace_dir / "trace",
                              "-e", "trace=" + TracedCalls()},
                             fs.Environment());
  ASSERT_EQ(traced.exit_code, 0) << traced.err;
  ASSERT_EQ(JudgeFeed(out), "2.0");
  const auto points = CutPoints(trace_dir / "trace");
  ASSERT_FALSE(points.empty());

  const int random_rounds = static_cast<int>(EnvNumber("UPDATER_POWER_RANDOM_ROUNDS", 6));
  std::map<std::string, int> feeds;  // what the cut left: "1.0", "2.0", "none"
  int work_dirs_left = 0;
  std::vector<std::string> failures;
  auto round = [&](const std::string& at, const std::string& call, int n, double keep) {
    if (!reset(&why)) {
      failures.push_back(at + ": " + why);
      return;
    }
    RunResult cut_run = release(out, "2.0", KillAt(call, n), fs.Environment());
    if (cut_run.signal != SIGKILL) {
      failures.push_back(at + ": the run was not stopped there: " + cut_run.err);
      return;
    }
    if (fs.Cut(keep, static_cast<unsigned>(gen())).empty()) {
      failures.push_back(at + ": the power cut failed");
      return;
    }
    const std::string feed = JudgeFeed(out);
    if (feed != "1.0" && feed != "2.0" && feed != "none") {
      failures.push_back(at + ": " + feed);
      return;
    }
    ++feeds[feed];
    if (WorkDirectoryLeft(out)) ++work_dirs_left;
    RunResult again = release(out, "2.0", {}, fs.Environment());
    const std::string after = JudgeFeed(out);
    if (again.exit_code != 0 || after != "2.0") {
      failures.push_back(at + ": run again: " + again.err + " feed: " + after);
    }
    if (WorkDirectoryLeft(out)) failures.push_back(at + ": the release run again left its work");
  };
  CutAtEachPoint(points, random_rounds, &gen, round);
  std::printf("[ robustness ] power cuts of tov release (seed %u): %zu cut points (each sync "
              "call) + %d at random sync calls keeping half of the unsynced changes; the feed "
              "left: %d the earlier release, %d the new one, %d none; %d rounds left a work "
              "directory (the next run removed it); %zu rounds with a feed naming an incomplete "
              "file or not ending as the new release when run again\n",
              seed, points.size(), random_rounds, feeds["1.0"], feeds["2.0"], feeds["none"],
              work_dirs_left, failures.size());
  EXPECT_TRUE(failures.empty()) << failures.size() << " rounds, the first: " << failures.front();
#else
  GTEST_SKIP() << "NOT run: powercut_fs was not built (libfuse3 was not found)";
#endif
}

// The client placing a download (updatectl download, from a feed in a local directory, with the
// trusted key) into an update directory on powercut_fs, the power cut at each of its sync calls in
// turn and at random ones keeping part of the unsynced changes: the update directory then holds
// no package, or the whole package with its whole signature, never a part; and the download run
// again places the package.
TEST(PowerCutTest, DownloadCutAtEachSyncPlacesAWholePackageOrNone) {
  if (std::string why = FuseMissing(); !why.empty()) GTEST_SKIP() << "NOT run: " << why;
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "NOT run: strace is not installed";
#if defined(POWERCUT_TOV_BINARY) && defined(POWERCUT_UPDATECTL_BINARY)
  const unsigned seed = EnvNumber("UPDATER_POWER_SEED", std::random_device{}());
  std::mt19937 gen(seed);
  TempDir trees, served, keys, base;
  Snapshot v1, v2;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    v1["bin/f" + n] = {RandomBytes(4000 + 100 * i, 500 + i), 0644};
    v2["bin/f" + n] = {v1["bin/f" + n].content + "changed " + n, 0644};
  }
  WriteTree(trees / "1.0", v1);
  WriteTree(trees / "2.0", v2);
  RunResult made =
      RunProgram({kMinisign, "-G", "-W", "-f", "-p", keys / "k.pub", "-s", keys / "k.sec"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  RunResult released =
      RunProgram({POWERCUT_TOV_BINARY, "release", "-j", "1", "--name", "app", "--sign",
                  keys / "k.sec", "2.0", trees / "2.0", served.path(), "1.0", trees / "1.0"});
  ASSERT_EQ(released.exit_code, 0) << released.err;
  const std::string package = ReadFile(served / "app-1.0-to-2.0.tov");
  const std::string signature = ReadFile(served / "app-1.0-to-2.0.tov.minisig");
  ASSERT_FALSE(package.empty());

  const std::string disk = base / "disk", mnt = base / "mnt", update = mnt + "/update";
  mkdir(mnt.c_str(), 0755);
  PowerCutFs fs;
  auto reset = [&](std::string* why) {
    fs.Stop();
    RemoveTree(disk);
    mkdir(disk.c_str(), 0755);
    mkdir((disk + "/update").c_str(), 0700);
    return fs.Start(disk, mnt, why);
  };
  auto download = [&](const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {POWERCUT_UPDATECTL_BINARY, "download", "--quiet", "--key",
                             keys / "k.pub", "app", "1.0", served / "release.json", update});
    RunOptions options;
    options.env = fs.Environment();
    return RunProgram(argv, options);
  };
  // What the update directory holds: "none", "whole", or what is wrong.
  auto judge = [&]() -> std::string {
    const bool has_package = FileExists(update + "/update.tov");
    const bool has_signature = FileExists(update + "/update.tov.minisig");
    if (!has_package) return "none";
    if (ReadFile(update + "/update.tov") != package) {
      return "update.tov is not the whole package (" +
             std::to_string(ReadFile(update + "/update.tov").size()) + " bytes of " +
             std::to_string(package.size()) + ")";
    }
    if (!has_signature || ReadFile(update + "/update.tov.minisig") != signature) {
      return "update.tov stands without its whole signature";
    }
    return "whole";
  };
  std::string why;
  if (!reset(&why)) GTEST_SKIP() << "NOT run: " << why;
  TempDir trace_dir;
  RunResult traced = download({kStrace, "-f", "-qq", "--seccomp-bpf", "-o", trace_dir / "trace",
                               "-e", "trace=" + TracedCalls()});
  ASSERT_EQ(traced.exit_code, 0) << traced.err;
  ASSERT_EQ(judge(), "whole");
  const auto points = CutPoints(trace_dir / "trace");
  ASSERT_FALSE(points.empty());

  const int random_rounds = static_cast<int>(EnvNumber("UPDATER_POWER_RANDOM_ROUNDS", 6));
  std::map<std::string, int> left;  // "none", "whole"
  std::vector<std::string> failures;
  auto round = [&](const std::string& at, const std::string& call, int n, double keep) {
    if (!reset(&why)) {
      failures.push_back(at + ": " + why);
      return;
    }
    RunResult cut_run = download(KillAt(call, n));
    if (cut_run.signal != SIGKILL) {
      failures.push_back(at + ": the run was not stopped there: " + cut_run.err);
      return;
    }
    if (fs.Cut(keep, static_cast<unsigned>(gen())).empty()) {
      failures.push_back(at + ": the power cut failed");
      return;
    }
    const std::string state = judge();
    if (state != "none" && state != "whole") {
      failures.push_back(at + ": " + state);
      return;
    }
    ++left[state];
    RunResult again = download({});
    if ((again.exit_code != 0 && again.exit_code != 3) || judge() != "whole") {
      failures.push_back(at + ": downloaded again: " + again.err + " left: " + judge());
    }
  };
  CutAtEachPoint(points, random_rounds, &gen, round);
  std::printf("[ robustness ] power cuts of a download (seed %u): %zu cut points (each sync "
              "call) + %d at random sync calls keeping half of the unsynced changes; the update "
              "directory left: %d without a package, %d with the whole package and signature; "
              "%zu rounds with a part of either, or not placing the package when run again\n",
              seed, points.size(), random_rounds, left["none"], left["whole"], failures.size());
  EXPECT_TRUE(failures.empty()) << failures.size() << " rounds, the first: " << failures.front();
#else
  GTEST_SKIP() << "NOT run: powercut_fs was not built (libfuse3 was not found)";
#endif
}

}  // namespace

