// Installations in many states, each updated by the example application (examples/app) as a user
// runs it: started again and again until the client reports a final state. The release is made by
// the real tov and signed by the real minisign, served by a real HTTP server on 127.0.0.1, and
// applied by the real updater. Each row must end as exactly the new release or in the state the
// client documents for it, with at most one download of each package and nothing of the updater's
// left behind; the table of rows (states seen, what is installed, bytes and packages fetched, as
// the server logged them) is printed.
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace client_support;

// ---- What an installation holds --------------------------------------------------------------

// Every entry below a root: a file with its bits and content, a directory, a link with its target.
using Entries = std::map<std::string, std::string>;
Entries* g_entries = nullptr;
size_t g_root_length = 0;

int AddEntry(const char* path, const struct stat* st, int type, struct FTW*) {
  if (std::strlen(path) <= g_root_length) return 0;
  const std::string rel = path + g_root_length + 1;
  if (type == FTW_SL) {
    char target[4096];
    const ssize_t n = readlink(path, target, sizeof target);
    (*g_entries)[rel] = "link -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  } else if (type == FTW_D) {
    (*g_entries)[rel] = "directory";
  } else if (S_ISREG(st->st_mode)) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st->st_mode & 07777));
    (*g_entries)[rel] = std::string("file ") + mode + " " + ReadFile(path);
  } else {
    (*g_entries)[rel] = "special";
  }
  return 0;
}

Entries AllEntries(const std::string& root) {
  Entries entries;
  g_entries = &entries;
  g_root_length = root.size();
  nftw(root.c_str(), AddEntry, 16, FTW_PHYS);
  g_entries = nullptr;
  return entries;
}

// How the installation `install` differs from the release tree `tree`, one line per path; the
// updater, its strings and key and the version record are the installation's own.
std::string Difference(const std::string& tree, const std::string& install) {
  Entries expected = AllEntries(tree), actual = AllEntries(install);
  for (const char* own : {"updater", "updater.ini", "updater.pub", ".updater-version"}) {
    actual.erase(own);
  }
  std::string text;
  for (const auto& [path, what] : expected) {
    auto found = actual.find(path);
    if (found == actual.end()) {
      text += "  missing: " + path + "\n";
    } else if (found->second != what) {
      text += "  differs: " + path + " (" + found->second.substr(0, 40) + ")\n";
    }
  }
  for (const auto& [path, what] : actual) {
    if (!expected.count(path)) text += "  extra: " + path + " (" + what.substr(0, 20) + ")\n";
  }
  return text;
}

// ---- Releases ----------------------------------------------------------------------------------

// A feed of greeter `version` with a delta from each of `bases` (version, tree) and the full
// package, made by "tov release --sign".
struct Feed {
  TempDir dir;
  std::string out, tree;
  minisign_support::KeyPair keys;
};

void MakeFeed(Feed* feed, const std::string& version, const std::string& tree,
              const std::vector<std::pair<std::string, std::string>>& bases) {
  feed->keys = minisign_support::MakeKeyPair(feed->dir.path(), "release");
  feed->out = feed->dir / "out";
  feed->tree = tree;
  std::vector<std::string> argv = {TovProgram(), "release", "--name", "greeter", "--sign",
                                   feed->keys.secret_key, version, tree, feed->out};
  for (const auto& [base, base_tree] : bases) argv.insert(argv.end(), {base, base_tree});
  RunOptions options;
  options.timeout_seconds = 300;
  RunResult r = RunProgram(argv, options);
  ASSERT_EQ(r.exit_code, 0) << "tov release: " << r.err;
}

// ---- A row -------------------------------------------------------------------------------------

struct RowResult {
  std::string row, states, installed;
  unsigned long long bytes = 0;
  std::map<std::string, int> packages;  // how often each package was fetched
  std::string downloads;
};

void PrintTable(const char* title, const std::vector<RowResult>& rows) {
  std::printf("\n[ install states ] %s\n", title);
  std::printf("| %-44s | %-62s | %-9s | %7s | %s\n", "row", "states the client reported",
              "installed", "bytes", "packages downloaded (the server's log)");
  for (const RowResult& r : rows) {
    // A row that went round in circles is cut short here; its failure shows all of it.
    const std::string states = r.states.size() <= 80 ? r.states : r.states.substr(0, 76) + " ...";
    std::printf("| %-44s | %-62s | %-9s | %7llu | %s\n", r.row.c_str(), states.c_str(),
                r.installed.c_str(), r.bytes, r.downloads.c_str());
  }
  std::fflush(stdout);
}

// The state the application reported on one line of its output, "" for none. `*again` is set
// when the documented flow goes on at the next start, `*final_state` when it ends there.
std::string StateOfLine(const std::string& line, bool* again, bool* final_state) {
  auto code = [&line] {
    const size_t at = line.find("(code ");
    return at == std::string::npos ? std::string("?") : std::to_string(std::atoi(&line[at + 6]));
  };
  if (line.find(": reinstall.") != std::string::npos) {
    *final_state = true;
    return "needs-reinstall " + code();
  }
  if (line.find(" failed: ") != std::string::npos && line.find("(code ") != std::string::npos) {
    // A delta that did not fit is followed by the full package; other failures are the end.
    const std::string c = code();
    if (c == "4" || c == "8" || c == "10") {
      *again = true;
    } else {
      *final_state = true;
    }
    return "failed " + c;
  }
  if (line.find(" succeeded.") != std::string::npos) return "succeeded";
  if (line.find(" has not finished") != std::string::npos) return "interrupted";
  if (line.find(" is waiting: restart") != std::string::npos) return "pending";
  if (line.find(" could not finish") != std::string::npos) {
    *final_state = true;
    return "stuck";
  }
  if (line.find("the outcome of the last update is unknown") != std::string::npos) {
    return "unreadable";
  }
  if (line.find("was recovered") != std::string::npos ||
      line.find("rolled back") != std::string::npos) {
    return "recovered";
  }
  if (line.find("is up to date") != std::string::npos) {
    *final_state = true;
    return "up to date";
  }
  if (line.find("the update was not downloaded: ") != std::string::npos) {
    *final_state = true;
    return line.find("not enough free space") != std::string::npos ? "not downloaded: space"
                                                                    : "not downloaded";
  }
  if (line.find("can't update: ") != std::string::npos) {
    *final_state = true;
    return line.find("No space left on device") != std::string::npos ? "can't update: space"
                                                                      : "can't update";
  }
  if (line.find("was downloaded instead") != std::string::npos) return "fell back to full";
  if (line.find("it is installed at the next start") != std::string::npos) {
    *again = true;
    return "again at next start";
  }
  if (line.find("the updater takes over") != std::string::npos) {
    *again = true;  // a run that ends without starting the application: the user does
    return "";
  }
  return "";
}

class InstallStatesTest : public ::testing::Test {
 protected:
  // Starts the greeter in `install` as its user does until the client reports a final state
  // (at most `max_starts` times), and fills `result` with what the server sent meanwhile.
  // Returns the last state reported.
  std::string Drive(const HttpServer& server, const std::string& install,
                    const std::string& update, RowResult* result, int max_starts = 5) {
    const size_t requests_before = server.RequestLines().size();
    // Beside neither: either may stand on a full disk.
    const std::string log = logs_ / "app.log";
    std::string last;
    for (int start = 1; start <= max_starts; ++start) {
      WriteFile(log, "");
      RunOptions options;
      options.timeout_seconds = 60;
      RunResult r = RunAll({install + "/bin/greeter-app", "--feed", server.Url("release.json"),
                            "--update-dir", update, "--log", log},
                           options);
      EXPECT_FALSE(r.timed_out) << "the application and the updater did not end";
      const std::string text = ReadFile(log);
      if (std::getenv("INSTALL_STATES_VERBOSE")) {
        std::printf("--- start %d:\n%s", start, text.c_str());
      }
      bool again = false, final_state = false;
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        bool line_again = false;
        const std::string state = StateOfLine(line, &line_again, &final_state);
        again = line_again || (again && state.empty());
        if (state.empty()) continue;
        result->states += (result->states.empty() ? "" : " > ") + state;
        last = state;
      }
      if (final_state || !again) break;
      EXPECT_LT(start, max_starts) << "no final state after " << max_starts << " starts:\n"
                                   << text;
    }
    // What the server sent during the row, from its own log.
    const std::vector<std::string> lines = server.RequestLines();
    for (size_t i = requests_before; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      const size_t sent = line.rfind("sent=");
      if (sent != std::string::npos) result->bytes += std::strtoull(&line[sent + 5], nullptr, 10);
      const size_t name_end = line.find(' ', 4);
      const std::string name = line.substr(5, name_end - 5);
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tov") == 0) {
        ++result->packages[name];
      }
    }
    return last;
  }

  // Checks that the row left nothing of the updater's (journal, backups, lock, work files) in
  // the installation or the update directory, and whether the installation is exactly `tree`.
  void CheckEnd(const std::string& install, const std::string& update, const std::string& tree,
                const std::string& version, RowResult* result) {
    for (const auto& [name, count] : result->packages) {
      result->downloads += (result->downloads.empty() ? "" : ", ") + name +
                           (count > 1 ? " x" + std::to_string(count) : "");
      EXPECT_EQ(count, 1) << name << " was downloaded " << count << " times";
    }
    if (result->downloads.empty()) result->downloads = "-";
    const std::string difference = Difference(tree, install);
    result->installed = difference.empty() ? version : "other";
    EXPECT_EQ(difference, "") << "the installation is not exactly " << version;
    if (difference.empty() && version == feed_version_) {
      EXPECT_EQ(ReadFile(install + "/.updater-version"),
                "app=greeter version=" + feed_version_ + "\n");
    }
    for (const std::string& name : Names(update)) {
      EXPECT_TRUE(name == "update.log.1" || name == "updater-client.state" ||
                  name == "updater-client.feed")
          << name << " is left in the update directory";
    }
    // The greeter trusts the key: the newest feed it accepted is recorded and kept.
    EXPECT_TRUE(FileExists(update + "/updater-client.feed")) << "no record of the feed read";
  }

  std::string feed_version_ = "2.0";
  TempDir logs_;
};

// The greeter's release 2.0, listed with deltas from 1.0 and 1.5.
struct MainRelease {
  Feed feed;
  std::string tree_1_0, tree_1_5, tree_1_2;
};

const MainRelease& Release() {
  static std::unique_ptr<MainRelease> release;
  if (release) return *release;
  release.reset(new MainRelease);
  Feed& feed = release->feed;
  release->tree_1_0 = MakeTree(feed.dir / "1.0", "1.0", "1.0");
  release->tree_1_5 = MakeTree(feed.dir / "1.5", "1.5", "1.0");
  WriteFile(release->tree_1_5 + "/conf/settings", "greeting=bonjour\nrelease=1.5\n");
  // 1.2 was released but is not listed: its files are those of 1.0 but for its version.
  release->tree_1_2 = MakeTree(feed.dir / "1.2", "1.2", "1.0");
  MakeFeed(&feed, "2.0", MakeTree(feed.dir / "2.0", "2.0", "2.0"),
           {{"1.5", release->tree_1_5}, {"1.0", release->tree_1_0}});
  return *release;
}

// The calls that change files or make them durable: those of the update itself, where a kill
// lands in the middle of the work (the updater's start loads libraries: other calls).
const char kChangingCalls[] =
    "write,writev,pwrite64,fsync,fdatasync,sync,syncfs,ftruncate,fallocate,link,linkat,unlink,"
    "unlinkat,rename,renameat,renameat2,mkdir,mkdirat,rmdir,symlink,symlinkat,fchmod,fchmodat,"
    "fchown,fchownat,fsetxattr,setxattr";

// An installation's updater that runs the real one (which stands with its key and strings
// outside the installation), after the test's hooks in `hooks`: "before", a program run first
// (once); "kill-at", "CALL N": the updater runs under strace, killed at the N-th CALL of one of
// its threads (65535 at most), without the application's restart command (once; the calls that
// change files go to "trace", strace's exit status to "killed").
std::string HookedUpdater(const std::string& install, const std::string& hooks,
                          const std::string& key) {
  const std::string real = hooks + "/real/updater";
  WriteFile(real, ReadFile(UpdaterBinary()), 0755);
  const std::string ini = UpdaterBinary().substr(0, UpdaterBinary().rfind('/')) + "/updater.ini";
  WriteFile(hooks + "/real/updater.ini", ReadFile(ini));
  WriteFile(hooks + "/real/updater.pub", ReadFile(key));
  WriteFile(install + "/updater",
            "#!/bin/sh\n"
            "hooks='" + hooks + "'\n"
            "if [ -x \"$hooks/before\" ]; then\n"
            "  mv \"$hooks/before\" \"$hooks/before.done\" && \"$hooks/before.done\"\n"
            "fi\n"
            "if [ -e \"$hooks/kill-at\" ]; then\n"
            "  read call n < \"$hooks/kill-at\"; rm -f \"$hooks/kill-at\"\n"
            "  /usr/bin/strace -f -qq -o \"$hooks/trace\" -e trace=" + kChangingCalls + " "
            "-e inject=$call:signal=SIGKILL:when=$n \"$hooks/real/updater\" \"$1\" \"$2\" \"$3\"\n"
            "  echo $? > \"$hooks/killed\"\n"
            "  exit 0\n"
            "fi\n"
            "exec \"$hooks/real/updater\" \"$@\"\n",
            0755);
  return install + "/updater";
}

// Installations of listed and unlisted versions, edited or restored ones, and what an earlier
// update left: each ends as 2.0 (after the delta failed, through the full package).
TEST_F(InstallStatesTest, ListedUnlistedEditedAndRestoredInstallations) {
  const MainRelease& release = Release();
  ASSERT_FALSE(HasFailure());
  HttpServer server(release.feed.out);
  struct Row {
    const char* name;
    std::string tree;
    std::string edit, content;  // a file of the installation changed, "" for none
    std::string status;         // an update.status left in the update directory, "" for none
    bool journal = false;       // the journal of a run cut short, whose package is gone
    bool ends_new = true;       // ends as 2.0; else as it was, and needs a reinstall
    std::string faults;         // how the server misbehaves (range_server.py)
  };
  const std::string journal = "updater journal 1\npackage " + std::string(64, '0') +
                              "\nnew share/new-feature.txt\n";
  const std::vector<Row> rows = {
      {"listed base 1.0 (delta)", release.tree_1_0, "", "", "", false, true, ""},
      {"listed base 1.5 (delta)", release.tree_1_5, "", "", "", false, true, ""},
      {"unlisted version 1.2 (full package)", release.tree_1_2, "", "", "", false, true, ""},
      {"1.0, a file edited in place (same size)", release.tree_1_0, "lib/greetings.txt",
       "B" + ReadFile(release.tree_1_0 + "/lib/greetings.txt").substr(1), "", false, true, ""},
      {"1.0, a file edited to another size", release.tree_1_0, "lib/greetings.txt",
       "Bonjour, world (0)\n", "", false, true, ""},
      {"1.0, an unreadable status left", release.tree_1_0, "", "", "garbage", false, true, ""},
      {"1.0, a run cut short, its package gone", release.tree_1_0, "share/new-feature.txt",
       "half written", "", true, true, ""},
      {"1.0, its version record damaged", release.tree_1_0, ".updater-version", "garbage", "",
       false, false, ""},
      {"1.0, the delta corrupted on the server", release.tree_1_0, "", "", "", false, true,
       "greeter-1.0-to-2.0.tov corrupt 100\n"},
      {"1.0 restored over 2.0 (record says 2.0)", release.tree_1_0, ".updater-version",
       "app=greeter version=2.0\n", "", false, true, ""},
  };
  std::vector<RowResult> table;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir work;
    const std::string install =
        MakeInstallation(work / "install", row.tree, release.feed.keys.public_key);
    // The journal comes first, as the updater writes it: a file it names as new must not be
    // older than the journal, or recovery takes the journal for a forgery.
    if (row.journal) WriteFile(install + "/.updater-journal", journal);
    if (!row.edit.empty()) WriteFile(install + "/" + row.edit, row.content);
    if (!row.status.empty()) WriteFile(work / "update/update.status", row.status);
    server.SetFaults(row.faults);
    RowResult result;
    result.row = row.name;
    const std::string last = Drive(server, install, work / "update", &result);
    if (row.ends_new) {
      CheckEnd(install, work / "update", release.feed.tree, "2.0", &result);
    } else {
      EXPECT_EQ(last, "needs-reinstall 10");
      // Started again: told again, and nothing of 2.0 is fetched any more.
      result.states += " | started again";
      EXPECT_EQ(Drive(server, install, work / "update", &result), "needs-reinstall 10");
      CheckEnd(install, work / "update", row.tree, "1.0", &result);
    }
    table.push_back(result);
  }
  PrintTable("listed, unlisted, edited and restored installations", table);
}

// Each pair of kinds at one path (nothing, a file, a directory, a link becoming each of them):
// through the delta from the listed base, and through the full package from a version that the
// feed does not list (whose files are the listed base's).
TEST_F(InstallStatesTest, EveryPairOfKindsAtAPath) {
  const Kind kinds[] = {Kind::kAbsent, Kind::kFile, Kind::kDirectory, Kind::kLink};
  std::vector<RowResult> table;
  for (Kind from : kinds) {
    for (Kind to : kinds) {
      const std::string pair = std::string(KindName(from)) + " becomes " + KindName(to);
      SCOPED_TRACE(pair);
      Feed feed;
      const std::string old_tree = MakeTree(feed.dir / "1.0", "1.0", "1.0");
      PutKind(old_tree + "/share/p", from, "1.0");
      const std::string new_tree = MakeTree(feed.dir / "2.0", "2.0", "2.0");
      PutKind(new_tree + "/share/p", to, "2.0");
      MakeFeed(&feed, "2.0", new_tree, {{"1.0", old_tree}});
      if (HasFailure()) return;
      HttpServer server(feed.out);
      for (bool listed : {true, false}) {
        TempDir work;
        const std::string install =
            MakeInstallation(work / "install", old_tree, feed.keys.public_key);
        if (!listed) WriteFile(install + "/VERSION", "0.9\n");
        RowResult result;
        result.row = pair + (listed ? ", 1.0" : ", 0.9");
        Drive(server, install, work / "update", &result);
        CheckEnd(install, work / "update", new_tree, "2.0", &result);
        table.push_back(result);
      }
    }
  }
  PrintTable("every pair of kinds at share/p (1.0: listed base, delta; 0.9: unlisted, full)",
             table);
}

// A tmpfs of `size` at `dir`, unmounted on destruction.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
    mkdir(dir.c_str(), 0755);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~Tmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_, error_;
  bool mounted_ = false;
};

// Fills the file system of `dir` with the file `dir`/filler, up to the last block.
const char kFillScript[] = "cat /dev/zero > \"$1/filler\" 2>/dev/null; sync; exit 0\n";

// A full disk: the update directory's before the download (nothing is fetched: first the record
// of the signed feed does not fit, then, with a little room, the package; once the user made
// room, the update runs), the update directory's after the download (the disk filled while
// the updater waited for the application), and the installation's (the update fails before any
// change, and is the end: a full disk is not learned).
TEST_F(InstallStatesTest, FullDisks) {
  {
    TempDir probe;
    Tmpfs fs(probe / "fs", "1m");
    if (!fs.mounted()) GTEST_SKIP() << "NOT run: no tmpfs can be mounted (" << fs.error() << ")";
  }
  const MainRelease& release = Release();
  ASSERT_FALSE(HasFailure());
  HttpServer server(release.feed.out);
  const std::string& key = release.feed.keys.public_key;
  std::vector<RowResult> table;

  {
    SCOPED_TRACE("update directory full before the download");
    TempDir work;
    Tmpfs fs(work / "fs", "2m");
    ASSERT_TRUE(fs.mounted()) << fs.error();
    const std::string install = MakeInstallation(work / "install", release.tree_1_0, key);
    const std::string update = work / "fs/update";
    ASSERT_EQ(RunProgram({"/bin/sh", "-c", kFillScript, "sh", work / "fs"}).exit_code, 0);
    RowResult result;
    result.row = "update dir full before the download";
    // The feed is read, and the record of it that a trusted key asks for does not fit.
    EXPECT_EQ(Drive(server, install, update, &result), "can't update: space");
    EXPECT_EQ(Difference(release.tree_1_0, install), "");
    // Room for the record, not for the package and its margin.
    struct stat filler;
    ASSERT_EQ(stat((work / "fs/filler").c_str(), &filler), 0);
    ASSERT_EQ(truncate((work / "fs/filler").c_str(), filler.st_size - 64 * 1024), 0);
    result.states += " | 64 KiB made";
    EXPECT_EQ(Drive(server, install, update, &result), "not downloaded: space");
    EXPECT_EQ(Difference(release.tree_1_0, install), "");
    ASSERT_EQ(unlink((work / "fs/filler").c_str()), 0);  // the user makes room
    result.states += " | room made";
    Drive(server, install, update, &result);
    CheckEnd(install, update, release.feed.tree, "2.0", &result);
    table.push_back(result);
  }
  {
    SCOPED_TRACE("update directory full after the download");
    TempDir work;
    Tmpfs fs(work / "fs", "2m");
    ASSERT_TRUE(fs.mounted()) << fs.error();
    const std::string install = MakeInstallation(work / "install", release.tree_1_0, key);
    HookedUpdater(install, work / "hooks", key);
    // The disk fills while the updater starts.
    WriteFile(work / "hooks/before", "#!/bin/sh\nset -- '" + work / "fs" + "'\n" + kFillScript,
              0755);
    const std::string update = work / "fs/update";
    RowResult result;
    result.row = "update dir full after the download";
    const std::string state = Drive(server, install, update, &result);
    EXPECT_TRUE(Difference(release.tree_1_0, install).empty() ||
                Difference(release.feed.tree, install).empty())
        << "one release or the other";
    unlink((work / "fs/filler").c_str());  // the user makes room
    if (state != "up to date") {
      result.states += " | room made";
      Drive(server, install, update, &result);
    }
    CheckEnd(install, update, release.feed.tree, "2.0", &result);
    table.push_back(result);
  }
  {
    SCOPED_TRACE("installation full");
    TempDir work;
    Tmpfs fs(work / "fs", "8m");
    ASSERT_TRUE(fs.mounted()) << fs.error();
    const std::string install = MakeInstallation(work / "fs/install", release.tree_1_0, key);
    ASSERT_EQ(RunProgram({"/bin/sh", "-c", kFillScript, "sh", work / "fs"}).exit_code, 0);
    RowResult result;
    result.row = "installation disk full";
    EXPECT_EQ(Drive(server, install, work / "update", &result), "failed 7");
    CheckEnd(install, work / "update", release.tree_1_0, "1.0", &result);
    table.push_back(result);
  }
  PrintTable("full disks", table);
}

// The updater killed at random moments: at one of the calls that change files in a traced run,
// drawn at random (the seed is printed; INSTALL_STATES_SEED repeats it). The next start of the
// application finishes the update, without a second download.
TEST_F(InstallStatesTest, UpdaterKilledAtRandomMoments) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "NOT run: strace is not installed";
  const MainRelease& release = Release();
  ASSERT_FALSE(HasFailure());
  HttpServer server(release.feed.out);
  const std::string& key = release.feed.keys.public_key;
  std::vector<RowResult> table;

  // A traced run without a kill: every call that changes a file, as (call, its count in its
  // thread so far), a moment to kill the updater at.
  std::vector<std::pair<std::string, int>> moments;
  {
    TempDir work;
    const std::string install = MakeInstallation(work / "install", release.tree_1_0, key);
    HookedUpdater(install, work / "hooks", key);
    WriteFile(work / "hooks/kill-at", "write 65535\n");  // strace's highest count: no kill
    RowResult result;
    result.row = "traced, not killed";
    Drive(server, install, work / "update", &result);
    CheckEnd(install, work / "update", release.feed.tree, "2.0", &result);
    table.push_back(result);
    std::map<std::string, int> counts;  // "thread call" -> calls so far
    std::istringstream lines(ReadFile(work / "hooks/trace"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string thread, rest;
      fields >> thread >> rest;
      if (rest.find('(') == std::string::npos) continue;  // the end of an interrupted call
      const std::string call = rest.substr(0, rest.find('('));
      moments.emplace_back(call, ++counts[thread + " " + call]);
    }
  }
  ASSERT_GT(moments.size(), 10u);

  unsigned seed = std::random_device()();
  if (const char* given = std::getenv("INSTALL_STATES_SEED")) seed = std::atoi(given);
  std::printf("[ install states ] kills: seed %u, among %zu calls that change files\n", seed,
              moments.size());
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> pick(0, moments.size() - 1);
  int killed = 0;
  for (int round = 0; round < 8; ++round) {
    const auto& [call, n] = moments[pick(random)];
    const std::string at = call + " #" + std::to_string(n);
    SCOPED_TRACE("killed at " + at + ", seed " + std::to_string(seed));
    TempDir work;
    const std::string install = MakeInstallation(work / "install", release.tree_1_0, key);
    HookedUpdater(install, work / "hooks", key);
    WriteFile(work / "hooks/kill-at", call + " " + std::to_string(n) + "\n");
    RowResult result;
    result.row = "updater killed at " + at;
    Drive(server, install, work / "update", &result);
    const std::string killed_status = FileExists(work / "hooks/killed")
                                          ? ReadFile(work / "hooks/killed")
                                          : std::string("?\n");
    if (killed_status == "137\n") {
      ++killed;
    } else {
      result.row += " (ran out: " + killed_status.substr(0, killed_status.find('\n')) + ")";
    }
    CheckEnd(install, work / "update", release.feed.tree, "2.0", &result);
    table.push_back(result);
  }
  PrintTable("kills", table);
  EXPECT_GT(killed, 4) << "too few kills landed";
}

}  // namespace
