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

extern char** environ;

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

// Starts the updater in `install` with its outputs thrown away and without a display.
pid_t StartUpdater(const std::string& update_dir, const std::string& install) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_strings.push_back(*e);
  }
  std::vector<char*> env;
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  std::string binary = UpdaterBinary();
  std::string zero = "0";
  std::string dir = update_dir;
  char* argv[] = {binary.data(), dir.data(), zero.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (chdir(install.c_str()) != 0) _exit(126);
    execve(argv[0], argv, env.data());
    _exit(127);
  }
  return pid;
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

}  // namespace
