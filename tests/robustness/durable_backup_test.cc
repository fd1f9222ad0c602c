// The write-ahead rule, watched through the real updater's system calls (strace): every change
// to the installation happens only after a journal record that covers it has reached the disk;
// backups are dropped only after the commit record, which follows a sync of the new files; the
// journal goes only after the outcome is on disk. A journal that cannot be synced stops the
// update with everything rolled back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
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
const char kJournal[] = ".updater-journal";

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

// The quoted strings among a call's arguments, in order, with strace's escapes undone.
std::vector<std::string> Strings(const std::string& args) {
  static const std::regex kQuoted(R"re("((?:[^"\\]|\\.)*)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(args.begin(), args.end(), kQuoted), end; it != end; ++it) {
    const std::string raw = (*it)[1];
    std::string text;
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] != '\\' || k + 1 == raw.size()) {
        text.push_back(raw[k]);
        continue;
      }
      char c = raw[++k];
      if (c == 'n') {
        text.push_back('\n');
      } else if (c == 't') {
        text.push_back('\t');
      } else if (c == 'x' && k + 2 < raw.size()) {
        text.push_back(static_cast<char>(std::stoi(raw.substr(k + 1, 2), nullptr, 16)));
        k += 2;
      } else if (c >= '0' && c <= '7') {
        size_t n = 1;
        while (n < 3 && k + n < raw.size() && raw[k + n] >= '0' && raw[k + n] <= '7') ++n;
        text.push_back(static_cast<char>(std::stoi(raw.substr(k, n), nullptr, 8)));
        k += n - 1;
      } else {
        text.push_back(c);
      }
    }
    out.push_back(text);
  }
  return out;
}

// The first argument, as a number (a descriptor), or -1.
long FirstNumber(const std::string& args) {
  return args.empty() || args[0] < '0' || args[0] > '9' ? -1 : std::stol(args);
}

// Whether the call names its path relative to the working directory, the installation (the update
// directory's files are opened relative to its descriptor).
bool InInstallation(const Call& c) {
  return c.args.compare(0, 9, "AT_FDCWD,") == 0 ||
         (c.name != "openat" && c.name != "unlinkat" && c.name != "linkat" &&
          c.name != "renameat" && c.name != "renameat2" && c.name != "mkdirat");
}

// The path whose state a backup holds, for a backup's name; empty for any other name.
std::string BackupOf(const std::string& path) {
  std::string base = path;
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot + 1 < base.size() &&
      base.find_first_not_of("0123456789", dot + 1) == std::string::npos &&
      base.compare(0, dot, path, 0, dot) == 0 && dot >= 11 &&
      base.compare(dot - 11, 11, ".zel-backup") == 0) {
    base = base.substr(0, dot);
  }
  if (base.size() > 11 && base.compare(base.size() - 11, 11, ".zel-backup") == 0) {
    return base.substr(0, base.size() - 11);
  }
  return "";
}

// What the trace shows: the ordering faults, and how many whole-system syncs ran.
struct Events {
  std::vector<std::string> problems;
  int syncs = 0;
  std::string journal;  // everything written to the journal
};

// Replays the trace of one run and checks the write-ahead rule at every change of the
// installation: the journal text that was on disk at that moment must name the path changed.
Events Check(const std::vector<Call>& calls) {
  Events ev;
  long journal_fd = -1, status_fd = -1;
  std::string pending, durable;  // journal text written, and written and synced
  // The status is written to "update.status.new", synced, renamed to "update.status" and the
  // directory synced; or, where that file could not be made, written and synced in place.
  bool status_durable = false, status_synced = false, status_renamed = false;
  std::string status_name;
  std::set<long> installed_fds;
  size_t last_install_write = 0, last_sync = 0;
  auto covered = [&](const std::string& path) {
    std::string base = BackupOf(path);
    const std::string& named = base.empty() ? path : base;
    return durable.find(" " + named + "\n") != std::string::npos;
  };
  auto change = [&](size_t at, const std::string& what, const std::string& path) {
    if (path == kJournal || path == ".updater-lock") return;  // the run's lock, not a change
    if (!BackupOf(path).empty() && what == "unlink" &&
        durable.find("\ncommit\n") == std::string::npos && !covered(path)) {
      ev.problems.push_back("backup deleted without a record: " + path);
    } else if (!covered(path)) {
      ev.problems.push_back(what + " of " + path + " before a journal record for it was synced");
    }
    (void)at;
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (c.result < 0) continue;
    const std::vector<std::string> strings = Strings(c.args);
    const std::string path = strings.empty() ? "" : strings[0];
    const bool installed = InInstallation(c);
    if (c.name == "openat" || c.name == "open" || c.name == "creat") {
      const bool creates = c.args.find("O_CREAT") != std::string::npos;
      if (installed && path == kJournal && creates) {
        journal_fd = c.result;
      } else if (!installed && (path == "update.status" || path == "update.status.new") &&
                 creates) {
        status_fd = c.result;
        status_name = path;
      } else if (installed && creates) {
        change(i, "creation", path);
        installed_fds.insert(c.result);
      }
    } else if (c.name == "write") {
      const long fd = FirstNumber(c.args);
      if (fd == journal_fd && !strings.empty()) {
        pending += strings[0];
        ev.journal += strings[0];
        if (strings[0].find("commit\n") != std::string::npos && last_sync < last_install_write)
          ev.problems.push_back("commit recorded before the new files were synced");
      } else if (installed_fds.count(fd)) {
        last_install_write = i;
      }
    } else if (c.name == "fsync" || c.name == "fdatasync") {
      const long fd = FirstNumber(c.args);
      if (fd == journal_fd) {
        durable += pending;
        pending.clear();
      }
      if (fd == status_fd) {
        status_synced = true;
        status_durable |= status_name == "update.status";
      } else if (status_renamed) {
        status_durable = true;  // the update directory, after the rename
      }
    } else if (c.name == "close") {
      const long fd = FirstNumber(c.args);
      installed_fds.erase(fd);
      if (fd == journal_fd) journal_fd = -1;
    } else if (c.name == "sync" || c.name == "syncfs") {
      ++ev.syncs;
      last_sync = i;
    } else if (!installed) {
      if (c.name.rfind("rename", 0) == 0 && strings.size() == 2 &&
          strings[0] == "update.status.new" && strings[1] == "update.status") {
        status_renamed = status_synced;
      }
      continue;
    } else if (c.name == "unlink" || c.name == "unlinkat") {
      if (path == kJournal && !status_durable)
        ev.problems.push_back("journal removed before the outcome was on disk");
      change(i, "unlink", path);
    } else if (c.name == "rename" || c.name == "renameat" || c.name == "renameat2") {
      for (const std::string& p : strings) change(i, "rename", p);
    } else if (c.name == "link" || c.name == "linkat") {
      if (strings.size() == 2) change(i, "link", strings[1]);
    } else if (c.name == "mkdir" || c.name == "mkdirat") {
      change(i, "mkdir", path);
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
    UpdaterRun how;
    how.prefix = argv;
    RunUpdater(update_.path(), install_.path(), how);
    std::string trace = ReadFile(update_ / "trace");
    remove((update_ / "trace").c_str());
    return trace;
  }

  TempDir update_, install_;
};

const char kTraced[] =
    "trace=open,openat,creat,write,close,fsync,fdatasync,sync,syncfs,unlink,unlinkat,rename,"
    "renameat,renameat2,link,linkat,mkdir,mkdirat";

// The package of both tests: a removal, a replacement, a patch and a new file in a new directory.
const char kManifest[] = "remove \"sub/r\"\nadd \"a\"\npatch \"p.diff\" \"sub/p\"\nadd \"new/n\"\n";
const Snapshot kBefore = {
    {"sub/r", {"removed\n", 0644}}, {"a", {"old a\n", 0644}}, {"sub/p", {"old p\n", 0644}}};

TEST_F(DurableBackupTest, EveryChangeFollowsItsJournalRecord) {
  struct Case {
    const char* name;
    bool fail;  // the last item is no bzip2 stream: everything is rolled back
  };
  for (const Case& c : {Case{"success", false}, Case{"rollback", true}}) {
    SCOPED_TRACE(c.name);
    RemoveTree(install_.path());
    mkdir(install_.path().c_str(), 0700);
    WriteTree(install_.path(), kBefore);
    std::vector<PackageItem> items = {{"a", "new a\n"},
                                      {"p.diff", PatchBetween("old p\n", "new p\n")}};
    items.push_back(c.fail ? PackageItem{"new/n", "no bzip2", 0644, true} : PackageItem{"new/n", "n\n"});
    WritePackage(update_.path(), kManifest, items);

    const std::string trace = RunTraced({"-s", "65536", "-e", kTraced});
    Events ev = Check(ParseTrace(trace));
    EXPECT_EQ(ev.problems, std::vector<std::string>{}) << trace;
    EXPECT_NE(ev.journal.find("backup 0 "), std::string::npos) << ev.journal;
    EXPECT_NE(ev.journal.find("\ndir new\nnew new/n\n"), std::string::npos) << ev.journal;
    EXPECT_FALSE(FileExists(install_ / kJournal));
    if (c.fail) {
      EXPECT_EQ(ReadFile(update_ / "update.status"), "failed: 8\n");
      EXPECT_EQ(DescribeDifference(kBefore, TakeSnapshot(install_.path())), "");
      EXPECT_EQ(ev.journal.find("commit"), std::string::npos);
    } else {
      EXPECT_EQ(ReadFile(update_ / "update.status"), "succeeded\n");
      EXPECT_NE(ev.journal.find("\ncommit\n"), std::string::npos);
      EXPECT_EQ(ListTree(install_.path()), (std::vector<std::string>{"a", "new/n", "sub/p"}));
    }
    EXPECT_EQ(ev.syncs, 2) << "one sync before the run is settled, one before the journal goes";
  }
}

// The journal's syncs fail (EIO), one after the other: its creation, the record of every change
// announced, the commit. Whichever fails, the update stops with status 7 and the installation is
// as it was: a commit record whose sync failed is taken back from the journal first. When the
// journal's syncs go on failing from the commit's on, the commit cannot be taken back: nothing is
// undone then, the installation stays the complete new release with its journal, and the next run
// settles it (here the journal as read has no commit: it rolls back and applies the package again).
TEST_F(DurableBackupTest, JournalThatCannotBeSyncedStopsTheUpdate) {
  struct Case {
    const char* when;  // strace's numbers of the fdatasync calls that fail
    bool in_doubt;     // the commit cannot be taken back
  };
  const Case cases[] = {{"1", false}, {"2", false}, {"3", false}, {"3+", true}};
  const Snapshot kAfter = {{"a", {"new a\n", 0644}}, {"sub/p", {"new p\n", 0644}},
                           {"new/n", {"n\n", 0644}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("failing fdatasync number ") + c.when);
    RemoveTree(install_.path());
    mkdir(install_.path().c_str(), 0700);
    WriteTree(install_.path(), kBefore);
    WritePackage(
        update_.path(), kManifest,
        {{"a", "new a\n"}, {"p.diff", PatchBetween("old p\n", "new p\n")}, {"new/n", "n\n"}});
    RunTraced({"-e", "trace=fdatasync", "-e",
               std::string("inject=fdatasync:error=EIO:when=") + c.when});
    const std::string log = ReadFile(update_ / "update.log");
    EXPECT_EQ(ReadFile(update_ / "update.status"), "failed: 7\n") << log;
    EXPECT_NE(log.find("writing the journal failed: " + std::to_string(EIO) + "\n"),
              std::string::npos)
        << log;
    if (std::string(c.when) == "3") {
      EXPECT_NE(log.find("the journal's commit record was taken back: the update is rolled back\n"),
                std::string::npos)
          << log;
    }
    if (!c.in_doubt) {
      EXPECT_EQ(DescribeDifference(kBefore, TakeSnapshot(install_.path())), "") << log;
      EXPECT_FALSE(FileExists(install_ / kJournal));
      continue;
    }
    EXPECT_NE(log.find("taking back the journal's commit record failed: " + std::to_string(EIO) +
                       "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("the commit may be on disk: nothing is undone"), std::string::npos) << log;
    EXPECT_TRUE(FileExists(install_ / kJournal));
    Snapshot now = TakeSnapshot(install_.path());
    for (auto it = now.begin(); it != now.end();) {
      // The backups and the journal stay beside the new release.
      it = it->first.find(".zel-backup") != std::string::npos || it->first == kJournal
               ? now.erase(it)
               : std::next(it);
    }
    EXPECT_EQ(DescribeDifference(kAfter, now), "") << log;
    UpdaterRun how;
    RunUpdater(update_.path(), install_.path(), how);
    EXPECT_EQ(ReadFile(update_ / "update.status"), "succeeded\n")
        << ReadFile(update_ / "update.log");
    EXPECT_EQ(DescribeDifference(kAfter, TakeSnapshot(install_.path())), "");
    EXPECT_FALSE(FileExists(install_ / kJournal));
  }
}

}  // namespace
