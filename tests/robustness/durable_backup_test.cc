// Backups that survive a power cut, watched through the real updater's system calls (strace):
// a backup's data and its directory entry reach the disk before the original is deleted, the new
// files reach it before the backups are deleted, and a backup that cannot be synced is a failed
// backup.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "robustness_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace robustness;

const char kStrace[] = "/usr/bin/strace";

// True when strace exists and may trace here (ptrace can be forbidden in a container).
bool StraceWorks(std::string* why) {
  if (access(kStrace, X_OK) != 0) {
    *why = "strace is not installed";
    return false;
  }
  RunResult r = RunProgram({kStrace, "-f", "-qq", "-o", "/dev/null", "/bin/true"});
  if (r.exit_code != 0) {
    *why = "strace cannot trace here: " + r.err;
    return false;
  }
  return true;
}

// One traced call: its name, its arguments as strace prints them, and its result.
struct Call {
  std::string name, args;
  long result = -1;
};

std::vector<Call> ParseTrace(const std::string& text) {
  // "1234  openat(AT_FDCWD, \"a\", O_WRONLY|O_CREAT|O_TRUNC, 0644) = 5"
  static const std::regex kLine(R"(^(?:\[pid\s+)?\d*\]?\s*(\w+)\((.*)\)\s+=\s+(-?\d+).*$)");
  std::vector<Call> calls;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::smatch m;
    std::string line = text.substr(start, end - start);
    if (std::regex_match(line, m, kLine)) calls.push_back({m[1], m[2], std::stol(m[3])});
    start = end + 1;
  }
  return calls;
}

// The quoted strings among a call's arguments, in order.
std::vector<std::string> Paths(const std::string& args) {
  static const std::regex kQuoted(R"re("((?:[^"\\]|\\.)*)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(args.begin(), args.end(), kQuoted), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool IsBackup(const std::string& path) {
  return path.size() > 11 && path.compare(path.size() - 11, 11, ".zel-backup") == 0;
}

// What the trace shows: the ordering faults, and how many whole-system syncs ran.
struct Events {
  std::vector<std::string> problems;
  int syncs = 0;
};

// Replays the trace of one run: tracks which path each descriptor names and checks, at every
// deletion below the installation (relative paths; the update directory's own files have
// absolute ones), that the copy which outlives it is on disk.
Events Check(const std::vector<Call>& calls) {
  Events ev;
  std::map<long, std::string> fd_path;
  std::set<std::string> synced;        // paths whose data was synced since they were opened
  std::set<std::string> entry_synced;  // backups whose directory was synced after their data
  bool new_files_synced = true;        // a sync() has run since the last file was written
  for (const Call& c : calls) {
    const std::vector<std::string> paths = Paths(c.args);
    const std::string path = paths.empty() ? "" : paths[0];
    const bool installed = !path.empty() && path[0] != '/';
    if ((c.name == "openat" || c.name == "open" || c.name == "creat") && c.result >= 0) {
      fd_path[c.result] = path;
      synced.erase(path);
      const bool writes = c.name == "creat" || c.args.find("O_WRONLY") != std::string::npos;
      if (installed && writes && !IsBackup(path)) new_files_synced = false;
    } else if ((c.name == "fsync" || c.name == "fdatasync") && c.result == 0) {
      const std::string& p = fd_path[std::stol(c.args)];
      synced.insert(p);
      for (const std::string& s : synced) {
        if (IsBackup(s) && DirOf(s) == p) entry_synced.insert(s);
      }
    } else if (c.name == "sync" || c.name == "syncfs") {
      ++ev.syncs;
      new_files_synced = true;
      for (const auto& [fd, p] : fd_path) synced.insert(p);
      for (const std::string& s : synced) {
        if (IsBackup(s)) entry_synced.insert(s);
      }
    } else if ((c.name == "unlink" || c.name == "unlinkat") && c.result == 0 && installed) {
      if (IsBackup(path)) {
        // Dropped on success, when the new files must be on disk; or deleted after a copy back,
        // when the restored file must be.
        const std::string original = path.substr(0, path.size() - 11);
        if (!new_files_synced && !synced.count(original))
          ev.problems.push_back("backup deleted before what replaces it was synced: " + path);
      } else {
        const std::string backup = path + ".zel-backup";
        if (!synced.count(backup))
          ev.problems.push_back("deleted before its backup's data was synced: " + path);
        if (!entry_synced.count(backup))
          ev.problems.push_back("deleted before its backup's directory entry was synced: " + path);
      }
    } else if ((c.name == "rename" || c.name == "renameat" || c.name == "renameat2") &&
               c.result == 0 && paths.size() == 2) {
      // A backup put back in place: its data has been on disk since it was made.
      if (!synced.count(paths[0])) ev.problems.push_back("moved back unsynced: " + paths[0]);
    }
  }
  return ev;
}

class DurableBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!StraceWorks(&why)) GTEST_SKIP() << "durable-backup checks NOT run: " << why;
  }
  // Runs the updater under strace with `strace_options`; returns the trace.
  std::string RunTraced(const std::vector<std::string>& strace_options) {
    std::vector<std::string> argv = {kStrace, "-f", "-qq", "-o", update_ / "trace"};
    // LeakSanitizer cannot work under ptrace; in a sanitizer build the traced updater runs
    // without its leak check (its other checks stay on).
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = asan && *asan ? std::string(asan) + ":" : std::string();
    argv.insert(argv.end(), {"-E", "ASAN_OPTIONS=" + asan_options + "detect_leaks=0"});
    argv.insert(argv.end(), strace_options.begin(), strace_options.end());
    argv.insert(argv.end(), {UpdaterBinary(), update_.path(), "0"});
    RunOptions options;
    options.cwd = install_.path();
    RunResult r = RunProgram(argv, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string trace = ReadFile(update_ / "trace");
    remove((update_ / "trace").c_str());
    return trace;
  }

  TempDir update_, install_;
};

const char kTraced[] =
    "trace=open,openat,creat,fsync,fdatasync,sync,syncfs,unlink,unlinkat,rename,renameat,"
    "renameat2";

// The package of both tests: a removal, a replacement, a patch and a new file.
const char kManifest[] = "remove \"sub/r\"\nadd \"a\"\npatch \"p.diff\" \"sub/p\"\nadd \"new/n\"\n";
const Snapshot kBefore = {
    {"sub/r", {"removed\n", 0644}}, {"a", {"old a\n", 0644}}, {"sub/p", {"old p\n", 0644}}};

TEST_F(DurableBackupTest, BackupsReachTheDiskBeforeTheFilesTheyKeep) {
  struct Case {
    const char* name;
    bool fail;  // an item missing at the end of the execute phase: everything is rolled back
  };
  for (const Case& c : {Case{"success", false}, Case{"rollback", true}}) {
    SCOPED_TRACE(c.name);
    RemoveTree(install_.path());
    mkdir(install_.path().c_str(), 0700);
    WriteTree(install_.path(), kBefore);
    std::vector<PackageItem> items = {{"a", "new a\n"},
                                      {"p.diff", PatchBetween("old p\n", "new p\n")}};
    if (!c.fail) items.push_back({"new/n", "n\n"});
    WritePackage(update_.path(), kManifest, items);

    const std::string trace = RunTraced({"-e", kTraced});
    Events ev = Check(ParseTrace(trace));
    EXPECT_EQ(ev.problems, std::vector<std::string>{}) << trace;
    if (c.fail) {
      EXPECT_EQ(ReadFile(update_ / "update.status"), "failed: 6\n");
      EXPECT_EQ(DescribeDifference(kBefore, TakeSnapshot(install_.path())), "");
      EXPECT_EQ(ev.syncs, 0) << "a rollback syncs each restored file, not everything";
    } else {
      EXPECT_EQ(ReadFile(update_ / "update.status"), "succeeded\n");
      EXPECT_EQ(ev.syncs, 1) << "one sync for the whole finish phase";
      EXPECT_EQ(ListTree(install_.path()), (std::vector<std::string>{"a", "new/n", "sub/p"}));
    }
  }
}

// fsync fails (EIO) on the data, then on the directory, of the second backup ("a"): the backup
// fails, its incomplete copy is deleted, and the first line's removal is rolled back.
TEST_F(DurableBackupTest, BackupThatCannotBeSyncedIsAFailedBackup) {
  for (const char* when : {"3", "4"}) {
    SCOPED_TRACE(std::string("failing fsync number ") + when);
    RemoveTree(install_.path());
    mkdir(install_.path().c_str(), 0700);
    WriteTree(install_.path(), kBefore);
    WritePackage(
        update_.path(), kManifest,
        {{"a", "new a\n"}, {"p.diff", PatchBetween("old p\n", "new p\n")}, {"new/n", "n\n"}});
    RunTraced({"-e", "trace=fsync", "-e", std::string("inject=fsync:error=EIO:when=") + when});
    EXPECT_EQ(ReadFile(update_ / "update.status"), "failed: 7\n");
    const std::string log = ReadFile(update_ / "update.log");
    EXPECT_NE(log.find("EXECUTE ADD a\ncopy_file: failed to write: " + std::to_string(EIO) +
                       "\n### execution failed\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(DescribeDifference(kBefore, TakeSnapshot(install_.path())), "") << log;
  }
}

}  // namespace
