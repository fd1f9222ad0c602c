// The journal reader and recovery, rule by rule (docs/journal.md), on real files in a scratch
// installation: what the reader accepts and refuses in a journal's text, which journal files it
// trusts, what each record must prove before recovery acts on it, and what recovery does with the
// journals that the real writer leaves at each point where an update can stop.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/guards.h"
#include "common/status.h"
#include "manifest/backup.h"
#include "manifest/journal.h"
#include "run/log.h"
#include "run/shared_state.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// The two texts differ, so a comparison of contents shows which release a file came from. A file's
// own inode, kept in the snapshots, then tells the very original from an equal copy.
const char kOld[] = "the old release\n";
const char kNew[] = "the new release\n";

// The digest that the journals written here name: bytes 0, 1, ... 31.
std::string DigestHex() {
  std::string hex;
  const char digits[] = "0123456789abcdef";
  // The high half of each byte comes first: byte 31 gives digits[1] and digits[15], "1f". The
  // digits must stay in lower case, since the reader refuses a digest written in capitals.
  for (unsigned i = 0; i < kPackageDigestSize; ++i) {
    hex += digits[i >> 4];
    hex += digits[i & 15];
  }
  return hex;
}

// The first two lines of a journal.
std::string Head() { return std::string("updater journal 1\npackage ") + DigestHex() + "\n"; }

// Returns the inode of the name itself, so a link counts as the link and not as its target, or 0
// when nothing stands there. Checks for a removed link compare with 0, which holds even where the
// link's target still exists.
ino_t Inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string InodeText(const std::string& path) { return std::to_string(Inode(path)); }

// Rewrites the file in place (the same inode, so the same birth time) with `text`.
void Rewrite(const std::string& path, const std::string& text) {
  // There is no O_CREAT, so the file has to exist already. Truncating keeps the inode and its
  // birth time, and recovery compares that time with those of the files which the journal names. A
  // failed assertion leaves only this helper; the calling test goes on.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << path;
  ASSERT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Adds to the end of an existing file without touching its inode or what is already written. The
// test of the writer's journals uses it to put a commit line behind the records.
void Append(const std::string& path, const std::string& text) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << path;
  ASSERT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Every entry below `root` (relative paths): its type, bits, inode, and its content or target.
// The journal is left out. Times are not compared.
using Entries = std::map<std::string, std::string>;
// `rel` is empty for the root and otherwise starts with a slash. For `rel` "/d/s" and the entry
// "f2", the directory read is root + "/d/s" and the key is "d/s/f2"; a subdirectory is entered
// with the slash put back in front. A directory that cannot be opened adds nothing below itself.
void Scan(const std::string& root, const std::string& rel, Entries* out) {
  DIR* dir = opendir((root + rel).c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    const std::string name = rel.empty() ? e->d_name : rel.substr(1) + "/" + e->d_name;
    // The name is relative to the root, so only the journal at the top of the installation is
    // skipped. Its presence and content are checked separately by the tests.
    if (name == kJournalName) continue;
    const std::string path = root + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    // st_mode holds the type as well as the permission bits, so a file that became a directory
    // shows as changed. With the inode in the text, a file restored as a copy with equal content
    // shows as changed too.
    std::string what = std::to_string(st.st_mode) + " ino " + std::to_string(st.st_ino);
    if (S_ISREG(st.st_mode)) {
      what += " " + ReadFile(path);
    } else if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      // readlink writes no terminating NUL, so the string is built from the returned length; a
      // failed call, -1, gives an empty target instead of a huge length.
      what += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    (*out)[name] = what;
    // The type comes from lstat, so a link to a directory is recorded as a link and never entered.
    // The scan therefore stays inside the root even where a test links to a directory outside.
    if (S_ISDIR(st.st_mode)) Scan(root, "/" + name, out);
  }
  closedir(dir);
}
Entries Snapshot(const std::string& root) {
  Entries entries;
  Scan(root, "", &entries);
  return entries;
}

// The entries that differ between two snapshots, one a line.
std::string Difference(const Entries& expected, const Entries& actual) {
  // An empty result means that the two snapshots are equal, which is what the tests compare with.
  // Otherwise the text names each entry that differs and serves as the failure message.
  std::string out;
  for (const auto& [name, what] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      out += "missing " + name + "\n";
    } else if (it->second != what) {
      out += "changed " + name + ": " + what + " -> " + it->second + "\n";
    }
  }
  // Entries with the same name were compared in the first loop; this one only looks for names that
  // the expected snapshot does not have.
  for (const auto& [name, what] : actual) {
    if (!expected.count(name)) out += "added " + name + ": " + what + "\n";
  }
  return out;
}

// Each test runs inside a scratch installation, with the log in a scratch update directory and a
// directory outside the installation that a link may point to.
class JournalTest : public ::testing::Test {
 protected:
  // Only the state shared by all rows of a test is set up here. The installation and the log come
  // from Enter, which a test calls before each row, so Install and Log must not be used earlier.
  void SetUp() override {
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_TRUE(OpenUpdateDirectory(update_.path().c_str()));
    sync_to_disk = false;  // a scratch installation: the disk need not be waited for
  }
  void TearDown() override {
    LogClose();
    // The flag is global to the process, so it is put back for whatever test runs next.
    sync_to_disk = true;
    CloseUpdateDirectory();
    // Enter left the process inside the scratch installation, which is a member and goes away
    // after this. Going back first keeps the next test from starting in a deleted directory.
    EXPECT_EQ(chdir(old_cwd_), 0);
  }

  // A fresh installation directory, made the working directory, with a fresh log.
  void Enter() {
    LogClose();
    // Each call replaces the previous installation, so no file, backup or journal passes from one
    // row to the next. The working directory has to follow at once, because recovery and the
    // transaction are given no installation path and work on the current directory.
    install_ = std::make_unique<TempDir>();
    ASSERT_EQ(chdir(install_->path().c_str()), 0);
    LogOpen();
  }
  std::string Install(const std::string& name) const { return *install_ / name; }
  // Closes the log before reading it, then opens it afresh for the next step. Reopening empties
  // it, so a test calls this once after a recovery and keeps the text in a variable for all its
  // checks.
  std::string Log() {
    LogClose();
    std::string text = ReadFile(update_ / "update.log");
    LogOpen();
    return text;
  }
  int Recover(Recovery* recovery) { return RecoverInterruptedUpdate(recovery); }

  TempDir update_, outside_;
  // Null until the first Enter; Install dereferences it without a check.
  std::unique_ptr<TempDir> install_;
  char old_cwd_[PATH_MAX];
};

// ---------------------------------------------------------------------------------------------
// The journal's text

struct TextRow {
  // Rows are filled in by position, and what a row leaves out keeps its default. A tail of "false,
  // 2, false, true" thus means not completed, two records, not huge, on trial.
  const char* name;
  std::string text;
  int status;
  bool completed = false;
  int records = 0;     // records undone or completed, for an accepted journal
  bool huge = false;   // the file is then made larger than any journal, sparse
  bool trial = false;  // an update on trial that never confirmed: rolled back as such
};

// The records name paths such as "gone" that do not exist, so an accepted journal has nothing to
// undo. The installation must come out unchanged in each row, and only the status, the flags and
// the logged count tell what the reader made of the text.
TEST_F(JournalTest, ReaderAcceptsEveryRecordKindAndRefusesWhatIsNoJournal) {
  const std::string h = Head();
  // The counts include the closing records themselves: "new gone", "trial" and "commit" make 3. A
  // last line without its line end is not counted, so "new gone" and a cut "commit" make 1 and the
  // update is rolled back. The largest inode accepted is 2^64 - 1 and the last backup number 999.
  // The row with a NUL passes its length of 10, as the string would otherwise end at the NUL and
  // turn into an unfinished, accepted line.
  const std::vector<TextRow> rows = {
      {"an empty journal, cut short as it was created", "", STATUS_OK},
      {"a first line cut short", "updater jour", STATUS_OK},
      {"only the first line", "updater journal 1\n", STATUS_OK},
      {"the first two lines and no record", h, STATUS_OK},
      {"another first line", "updater journal 2\npackage " + DigestHex() + "\n", STATUS_BAD_DATA},
      {"a cut first line that is not the journal's", "updater journey", STATUS_BAD_DATA},
      {"a first line ended by CR LF", "updater journal 1\r\n", STATUS_BAD_DATA},
      {"no package line", "updater journal 1\nnew gone\n", STATUS_BAD_DATA},
      {"an upper-case digest",
       "updater journal 1\npackage " + std::string(64, 'A') + "\n", STATUS_BAD_DATA},
      {"a digest one digit short",
       "updater journal 1\npackage " + std::string(63, 'a') + "\n", STATUS_BAD_DATA},
      {"a digest one digit long",
       "updater journal 1\npackage " + std::string(65, 'a') + "\n", STATUS_BAD_DATA},
      {"every kind of record",
       h + "backup 3 77 gone\ncopy 4 gone\nnew gone3\ndir gone\nrmdir 5 99 gone2\n", STATUS_OK,
       false, 5},
      {"a commit", h + "new gone\ncommit\n", STATUS_OK, true, 2},
      {"only a commit", h + "commit\n", STATUS_OK, true, 1},
      {"a record after the commit", h + "commit\nnew gone\n", STATUS_BAD_DATA},
      {"a second commit", h + "commit\ncommit\n", STATUS_BAD_DATA},
      {"an update on trial", h + "new gone\ntrial\n", STATUS_OK, false, 2, false, true},
      {"a trial without its line end", h + "new gone\ntrial", STATUS_OK, false, 1},
      {"a trial confirmed", h + "new gone\ntrial\ncommit\n", STATUS_OK, true, 3},
      {"a record after the trial", h + "trial\nnew gone\n", STATUS_BAD_DATA},
      {"a second trial", h + "trial\ntrial\n", STATUS_BAD_DATA},
      {"a trial after the commit", h + "commit\ntrial\n", STATUS_BAD_DATA},
      // A last line without its line end was never finished: "a" is the installation's own file
      // and would be refused as new if the line counted.
      {"a last line without its line end", h + "new gone\nnew a", STATUS_OK, false, 1},
      {"a commit without its line end", h + "new gone\ncommit", STATUS_OK, false, 1},
      {"an unknown record", h + "delete gone\n", STATUS_BAD_DATA},
      {"a record in capitals", h + "NEW gone\n", STATUS_BAD_DATA},
      {"an empty line", h + "\n", STATUS_BAD_DATA},
      {"a record ended by CR LF", h + "commit\r\n", STATUS_BAD_DATA},
      {"a record without its path", h + "new \n", STATUS_BAD_DATA},
      {"a backup record without its path", h + "backup 0 5 \n", STATUS_BAD_DATA},
      {"a backup without its inode", h + "backup 0 gone\n", STATUS_BAD_DATA},
      {"a backup number that is no number", h + "backup x 5 gone\n", STATUS_BAD_DATA},
      {"the last backup number", h + "backup 999 5 gone\ncopy 999 gone\n", STATUS_OK, false, 2},
      {"a backup number past the last", h + "backup 1000 5 gone\n", STATUS_BAD_DATA},
      {"a copy number past the last", h + "copy 1000 gone\n", STATUS_BAD_DATA},
      {"a directory moved aside past the last number", h + "rmdir 1000 5 gone\n",
       STATUS_BAD_DATA},
      {"the largest inode", h + "backup 0 18446744073709551615 gone\n", STATUS_OK, false, 1},
      {"an inode past 64 bits", h + "backup 0 18446744073709551616 gone\n", STATUS_BAD_DATA},
      {"a negative inode", h + "rmdir 0 -5 gone\n", STATUS_BAD_DATA},
      {"a NUL in a record", h + std::string("new go\0ne\n", 10), STATUS_BAD_DATA},
      {"an absolute path", h + "new /etc/passwd\n", STATUS_BAD_DATA},
      {"a path that climbs out", h + "new sub/../../x\n", STATUS_BAD_DATA},
      {"a path of \"..\"", h + "dir ..\n", STATUS_BAD_DATA},
      {"a backup's name", h + "new a.zel-backup\n", STATUS_BAD_DATA},
      {"a numbered backup's name", h + "copy 0 a.zel-backup.7\n", STATUS_BAD_DATA},
      {"the journal's own name", h + "new .updater-journal\n", STATUS_BAD_DATA},
      {"the version record as a file", h + "new .updater-version\nbackup 0 5 .updater-version\n",
       STATUS_OK, false, 2},
      {"the version record as a directory", h + "dir .updater-version\n", STATUS_BAD_DATA},
      {"the version record moved aside as a directory", h + "rmdir 0 5 .updater-version\n",
       STATUS_BAD_DATA},
      {"a journal larger than any update's", h, STATUS_BAD_DATA, false, 0, true},
  };
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.name);
    Enter();
    WriteFile(Install("a"), kOld);
    WriteFile(Install(kJournalName), row.text, 0600);
    if (row.huge) {
      // Grows the file to 257 MiB (269484032 bytes) by a hole, so the row costs no disk space or
      // writing time.
      ASSERT_EQ(truncate(Install(kJournalName).c_str(), off_t{257} << 20), 0);
    }
    // Taken with the journal in place, though the snapshot leaves the journal out; its removal by
    // a rollback therefore does not count as a difference.
    const Entries before = Snapshot(install_->path());

    Recovery recovery;
    const int status = Recover(&recovery);
    const std::string log = Log();
    EXPECT_EQ(status, row.status) << log;
    // Even a damaged journal is reported as found. Only the status separates it from one that was
    // acted on, and `found` separates both from an installation without a journal.
    EXPECT_TRUE(recovery.found);
    EXPECT_EQ(recovery.completed, row.completed);
    EXPECT_EQ(recovery.trial_undone, row.trial);
    EXPECT_EQ(Difference(before, Snapshot(install_->path())), "") << log;
    if (row.status != STATUS_OK) {
      EXPECT_NE(log.find("the journal .updater-journal of an interrupted update is damaged; "
                         "nothing was changed\n"),
                std::string::npos)
          << log;
      // The huge row's file was grown after it was written, so it no longer equals the row's text.
      if (!row.huge) {
        EXPECT_EQ(ReadFile(Install(kJournalName)), row.text) << "the journal stays";
      }
      continue;
    }
    // The two outcomes differ in who removes the journal. After a completed update recovery leaves
    // it in place and the caller calls RemoveJournal; after a rollback recovery has already
    // removed it.
    if (row.completed) {
      EXPECT_NE(log.find("an interrupted update had completed: " + std::to_string(row.records) +
                         " journal records, its backups dropped\n"),
                std::string::npos)
          << log;
      // These are the bytes that DigestHex spells out, 0 to 31. Both strings are built with an
      // explicit length, because the first byte is a NUL.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(recovery.digest), kPackageDigestSize),
                std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                            "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
                            32));
      EXPECT_TRUE(FileExists(Install(kJournalName))) << "kept until the outcome is recorded";
      EXPECT_TRUE(RemoveJournal());
    } else {
      EXPECT_NE(log.find("an interrupted update was rolled back: " + std::to_string(row.records) +
                         " journal records undone\n"),
                std::string::npos)
          << log;
      // Compares two truth values, so the line about the trial must appear in the rows on trial
      // and must be missing from every other rollback.
      EXPECT_EQ(log.find("the interrupted update was on trial") != std::string::npos, row.trial)
          << log;
    }
    EXPECT_FALSE(FileExists(Install(kJournalName)));
  }
  // An empty journal file and no journal file both end with STATUS_OK, but only the former sets
  // `found`.
  Enter();
  Recovery none;
  EXPECT_EQ(Recover(&none), STATUS_OK) << "no journal";
  EXPECT_FALSE(none.found);
}

// ---------------------------------------------------------------------------------------------
// The journal file itself

struct FileRow {
  const char* name;
  // Called with the journal's path once a valid journal stands there, and spoils one property of
  // it. The content stays good wherever the row keeps the file, so a refusal can only come from
  // the file itself.
  std::function<void(const std::string& journal)> make;
  const char* logged;  // the log's reason; nullptr for a journal that is trusted
  // Set where the row needs chown to another user, which only root may do; such a row is passed
  // over otherwise and the remaining ones still run.
  bool root_only = false;
};

TEST_F(JournalTest, OnlyTheUpdatersOwnJournalFileIsTrusted) {
  // Reading does no harm, so mode 0644 is trusted, while a write bit for the group (0620) or for
  // others (0602) is enough to refuse. The FIFO row also guards against waiting: a plain blocking
  // open of a FIFO for reading would hang until a writer came.
  const std::vector<FileRow> rows = {
      {"mode 0600", [](const std::string&) {}, nullptr},
      {"readable by others", [](const std::string& j) { chmod(j.c_str(), 0644); }, nullptr},
      {"writable by others", [](const std::string& j) { chmod(j.c_str(), 0602); },
       "is not the updater's own: others may write it"},
      {"writable by its group", [](const std::string& j) { chmod(j.c_str(), 0620); },
       "is not the updater's own: others may write it"},
      {"a second name",
       [this](const std::string& j) { ASSERT_EQ(link(j.c_str(), Install("other").c_str()), 0); },
       "is not the updater's own: it has other names"},
      {"a symbolic link to a journal",
       [this](const std::string& j) {
         // The real journal moves to another name in the same directory and the link's relative
         // target leads to it. Following the link would find a perfectly valid journal, so the
         // refusal must come from the link.
         ASSERT_EQ(rename(j.c_str(), Install("real").c_str()), 0);
         ASSERT_EQ(symlink("real", j.c_str()), 0);
       },
       "cannot be opened"},
      {"a directory",
       [](const std::string& j) {
         ASSERT_EQ(unlink(j.c_str()), 0);
         ASSERT_EQ(mkdir(j.c_str(), 0700), 0);
       },
       "cannot be opened"},
      {"a FIFO, not waited for",
       [](const std::string& j) {
         ASSERT_EQ(unlink(j.c_str()), 0);
         ASSERT_EQ(mkfifo(j.c_str(), 0600), 0);
       },
       "cannot be opened"},
      {"another user's",
       [](const std::string& j) { ASSERT_EQ(chown(j.c_str(), 65534, 65534), 0); },
       "is not the updater's own: it belongs to another user", true},
  };
  for (const FileRow& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.root_only && geteuid() != 0) continue;
    Enter();
    const std::string journal = Install(kJournalName);
    // The order matters: the journal is created empty, then the file it names, and the record is
    // written into the same inode. A journal created after "fresh" would be the younger of the
    // two, and the record would prove nothing.
    WriteFile(journal, "", 0600);
    WriteFile(Install("fresh"), kNew);  // made by the update: a trusted journal removes it
    Rewrite(journal, Head() + "new fresh\n");
    row.make(journal);
    // Taken after the row's change, so that the extra names it made, such as "other" or "real",
    // belong to the expected state.
    const Entries before = Snapshot(install_->path());

    Recovery recovery;
    const int status = Recover(&recovery);
    const std::string log = Log();
    EXPECT_TRUE(recovery.found);
    // Removing "fresh" shows that the journal was really acted on, and not merely read without
    // complaint.
    if (!row.logged) {
      EXPECT_EQ(status, STATUS_OK) << log;
      EXPECT_FALSE(FileExists(Install("fresh")));
      EXPECT_FALSE(FileExists(journal));
      continue;
    }
    EXPECT_EQ(status, STATUS_BAD_DATA) << log;
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    EXPECT_EQ(Difference(before, Snapshot(install_->path())), "") << log;
    // lstat looks at the name itself, since what stays there may be a link, a directory or a FIFO.
    struct stat st;
    EXPECT_EQ(lstat(journal.c_str(), &st), 0) << "the journal stays";
  }
}

// ---------------------------------------------------------------------------------------------
// What each record proves

struct ProofRow {
  const char* name;
  // Run after the journal was created: makes what the interrupted update made, and returns the
  // records.
  std::function<std::string()> since;
  const char* refused;  // the log's reason; nullptr when the journal proves what it names
  // The installation after a recovery that acted on the journal.
  std::function<void()> check = [] {};
};

// Each row plays the interrupted update by hand: it makes the changes, returns the records for
// them, and names either the refusal or a check of the result. Files from before the journal stand
// for the installation's own, and recovery may not touch them on a record's word alone.
TEST_F(JournalTest, RecoveryActsOnlyOnWhatEachRecordProves) {
  const std::string out = outside_.path();
  // The lambdas run later, inside the loop, so Install resolves against the installation of the
  // row being run. Backup number 0 uses the plain suffix, as in "own.zel-backup"; any other number
  // is appended, as in "a.zel-backup.1".
  const std::vector<ProofRow> rows = {
      // new PATH
      {"new: a file made since is removed",
       [&] { WriteFile(Install("fresh"), kNew); return std::string("new fresh\n"); }, nullptr,
       [&] { EXPECT_FALSE(FileExists(Install("fresh"))); }},
      {"new: a symbolic link made since is removed, not followed",
       [&] {
         EXPECT_EQ(symlink("a", Install("lnk").c_str()), 0);
         return std::string("new lnk\n");
       },
       nullptr,
       [&] {
         EXPECT_EQ(Inode(Install("lnk")), 0u);
         EXPECT_EQ(ReadFile(Install("a")), kOld);
       }},
      {"new: nothing there", [] { return std::string("new gone\n"); }, nullptr},
      {"new: a directory there is left alone", [] { return std::string("new full\n"); }, nullptr,
       [&] { EXPECT_TRUE(FileExists(Install("full/f"))); }},
      {"new: the installation's own file", [] { return std::string("new a\n"); },
       "the journal's record of a proves nothing: the file is older than the journal"},
      {"new: a FIFO",
       [&] {
         EXPECT_EQ(mkfifo(Install("pipe").c_str(), 0644), 0);
         return std::string("new pipe\n");
       },
       "the journal's record of pipe proves nothing: what stands there is no file"},
      {"new: the version record made since is removed",
       [&] { WriteFile(Install(".updater-version"), kNew); return std::string("new .updater-version\n"); },
       nullptr, [&] { EXPECT_FALSE(FileExists(Install(".updater-version"))); }},
      // dir PATH
      {"dir: an empty directory made since is removed",
       [&] {
         EXPECT_EQ(mkdir(Install("made").c_str(), 0755), 0);
         return std::string("dir made\n");
       },
       nullptr, [&] { EXPECT_FALSE(FileExists(Install("made"))); }},
      {"dir: a directory made since that holds what no record names stays",
       [&] {
         // Nothing creates "made" beforehand; it comes into being with the file. The journal names
         // only the directory, so "other" has to survive, and the directory with it, without the
         // recovery being refused.
         WriteFile(Install("made/other"), kNew);
         return std::string("dir made\n");
       },
       nullptr, [&] { EXPECT_EQ(ReadFile(Install("made/other")), kNew); }},
      {"dir: below one made since, innermost first",
       [&] {
         // The records stand in the order of creation and have to be undone backwards: first the
         // file, then "made/sub", then "made". In any other order a directory would still be full
         // when its turn came and would stay.
         WriteFile(Install("made/sub/f"), kNew);
         return std::string("dir made\ndir made/sub\nnew made/sub/f\n");
       },
       nullptr, [&] { EXPECT_FALSE(FileExists(Install("made"))); }},
      {"dir: a file there is left alone", [] { return std::string("dir a\n"); }, nullptr,
       [&] { EXPECT_EQ(ReadFile(Install("a")), kOld); }},
      {"dir: the installation's own directory", [] { return std::string("dir empty\n"); },
       "the journal's record of empty proves nothing: the directory is older than the journal"},
      // backup N INODE PATH
      {"backup: linked since, put back in place of the new file",
       [&] {
         // A hard link keeps the inode and with it the old file's birth time, which is earlier
         // than the journal's. Birth time alone therefore cannot tell this backup from the
         // installation's own "own.zel-backup", which a later row expects to be refused.
         EXPECT_EQ(link(Install("a").c_str(), Install("a.zel-backup.1").c_str()), 0);
         EXPECT_EQ(unlink(Install("a").c_str()), 0);
         WriteFile(Install("a"), kNew);
         return "backup 1 " + InodeText(Install("a.zel-backup.1")) + " a\n";
       },
       nullptr,
       [&] {
         EXPECT_EQ(ReadFile(Install("a")), kOld);
         EXPECT_FALSE(FileExists(Install("a.zel-backup.1")));
       }},
      {"backup: linked since and the original never removed",
       [&] {
         // Both names now lead to one inode. rename() between two such names does nothing and
         // leaves both, so the check below makes sure that the backup's name is gone as well.
         EXPECT_EQ(link(Install("a").c_str(), Install("a.zel-backup.1").c_str()), 0);
         return "backup 1 " + InodeText(Install("a")) + " a\n";
       },
       nullptr,
       [&] {
         EXPECT_EQ(ReadFile(Install("a")), kOld);
         EXPECT_FALSE(FileExists(Install("a.zel-backup.1")));
       }},
      {"backup: another file under the backup's name is never used",
       [&] { return "backup 0 " + InodeText(Install("a")) + " own\n"; }, nullptr,
       [&] {
         // The record carries the inode of "a", which is not what stands at "own.zel-backup". Such
         // a mismatch is not an error: the record is passed over, and both files keep their
         // contents.
         EXPECT_EQ(ReadFile(Install("own")), kNew);
         EXPECT_EQ(ReadFile(Install("own.zel-backup")), kOld);
       }},
      {"backup: the name not used", [] { return std::string("backup 2 5 a\n"); }, nullptr,
       [&] { EXPECT_EQ(ReadFile(Install("a")), kOld); }},
      {"backup: the installation's own file named like a backup",
       [&] { return "backup 0 " + InodeText(Install("own.zel-backup")) + " own\n"; },
       "the journal's record of own proves nothing: the backup is older than the journal"},
      // copy N PATH
      {"copy: a partial copy made since is deleted",
       [&] {
         // The content is cut off in the middle, as by a stop during the copy. A copy record holds
         // no inode, so the file must be younger than the journal to be deleted; the original was
         // not removed yet and stays as it is.
         WriteFile(Install("a.zel-backup.1"), "the old rel");
         return std::string("copy 1 a\n");
       },
       nullptr,
       [&] {
         EXPECT_FALSE(FileExists(Install("a.zel-backup.1")));
         EXPECT_EQ(ReadFile(Install("a")), kOld);
       }},
      {"copy: nothing there", [] { return std::string("copy 3 a\n"); }, nullptr},
      {"copy: the installation's own file named like a backup",
       [] { return std::string("copy 0 own\n"); },
       "the journal's record of own proves nothing: the backup's name holds a file older than "
       "the journal"},
      {"copy: a directory under the backup's name",
       [&] {
         // This directory is younger than the journal, yet the row expects the same refusal as for
         // an old file.
         EXPECT_EQ(mkdir(Install("a.zel-backup.2").c_str(), 0755), 0);
         return std::string("copy 2 a\n");
       },
       "the journal's record of a proves nothing: the backup's name holds a file older than the "
       "journal"},
      // rmdir N INODE PATH
      {"rmdir: moved aside since, put back whole",
       [&] {
         // The record has to be built before the rename. Afterwards nothing stands at "full" and
         // InodeText would return "0"; the rename itself keeps the directory's inode.
         const std::string record = "rmdir 0 " + InodeText(Install("full")) + " full\n";
         EXPECT_EQ(rename(Install("full").c_str(), Install("full.zel-backup").c_str()), 0);
         return record;
       },
       nullptr,
       [&] {
         EXPECT_EQ(ReadFile(Install("full/f")), kOld);
         EXPECT_FALSE(FileExists(Install("full.zel-backup")));
       }},
      {"rmdir: the directory still at its path is not taken for the one moved aside",
       [&] { return "rmdir 0 " + InodeText(Install("full")) + " full\n"; }, nullptr,
       [&] { EXPECT_EQ(ReadFile(Install("full/f")), kOld); }},
      {"rmdir: another directory under the backup's name is never used",
       [&] { return "rmdir 0 " + InodeText(Install("full")) + " kept\n"; }, nullptr,
       [&] {
         // "kept.zel-backup" has another inode than the "full" named in the record, so it is
         // neither moved to "kept" nor emptied.
         EXPECT_TRUE(FileExists(Install("kept.zel-backup/k")));
         EXPECT_FALSE(FileExists(Install("kept")));
       }},
      {"rmdir: the installation's own directory named like a backup",
       [&] { return "rmdir 0 " + InodeText(Install("kept.zel-backup")) + " kept\n"; },
       "the journal's record of kept proves nothing: the directory moved aside is older than the "
       "journal"},
      // Paths
      {"a path through a link to a directory in the installation",
       [&] {
         // The file is written through "lib" and recorded through the link "lib64". The path still
         // ends up inside the installation, so the record counts.
         WriteFile(Install("lib/fresh"), kNew);
         return std::string("new lib64/fresh\n");
       },
       nullptr, [&] { EXPECT_FALSE(FileExists(Install("lib/fresh"))); }},
      {"a path through a link to a directory outside",
       [&] {
         WriteFile(out + "/fresh", kNew);
         return std::string("new out/fresh\n");
       },
       "the journal's record of out/fresh proves nothing: it leads out of the installation"},
      {"a last component that links outside is the link itself",
       [&] {
         // Only the directories on the way decide whether a path leads out. The link's own
         // directory is the installation, so the link is removed; its target is covered by the
         // comparison of the outside directory.
         EXPECT_EQ(symlink((out + "/target").c_str(), Install("tolink").c_str()), 0);
         return std::string("new tolink\n");
       },
       nullptr, [&] { EXPECT_EQ(Inode(Install("tolink")), 0u); }},
      {"the first record that proves nothing stops the whole journal",
       [&] {
         // The record for "fresh" is good on its own, but "a" is older than the journal. The
         // unchanged snapshot shows that all records are proved before the first one is acted on.
         WriteFile(Install("fresh"), kNew);
         return std::string("new fresh\nnew a\n");
       },
       "the journal's record of a proves nothing: the file is older than the journal"},
  };
  for (const ProofRow& row : rows) {
    SCOPED_TRACE(row.name);
    Enter();
    // These files must all be made before the clock is passed, as they are the ones older than the
    // journal. "own" holds the new text and its supposed backup the old one, so a wrong restore
    // would show in the content.
    WriteFile(Install("a"), kOld);
    WriteFile(Install("own"), kNew);
    WriteFile(Install("own.zel-backup"), kOld);
    WriteFile(Install("full/f"), kOld);
    WriteFile(Install("kept.zel-backup/k"), kOld);
    WriteFile(Install("lib/l"), kOld);
    ASSERT_EQ(mkdir(Install("empty").c_str(), 0755), 0);
    ASSERT_EQ(symlink("lib", Install("lib64").c_str()), 0);
    ASSERT_EQ(symlink(out.c_str(), Install("out").c_str()), 0);
    WriteFile(out + "/target", kOld);
    // Without birth times, what was made before the journal cannot be told from what was made
    // after it, and the rows would mean nothing.
    if (!PassTheClock(install_->path())) {
      GTEST_SKIP() << "NOT run: this file system keeps no birth times";
    }
    const std::string journal = Install(kJournalName);
    // Created empty before the row makes its changes, so that those are younger. The records are
    // only known afterwards, since some contain inodes, and are therefore written into the same
    // file; a new journal at that point would be younger than the changes.
    WriteFile(journal, "", 0600);
    const std::string records = row.since();
    Rewrite(journal, Head() + records);
    const Entries before = Snapshot(install_->path()), outside_before = Snapshot(out);

    Recovery recovery;
    const int status = Recover(&recovery);
    const std::string log = Log();
    // Holds for both outcomes: whatever recovery decides, nothing outside the installation may
    // change.
    EXPECT_EQ(Difference(outside_before, Snapshot(out)), "") << log;
    if (row.refused) {
      EXPECT_EQ(status, STATUS_BAD_DATA) << log;
      // The line end is part of the text searched for, so the logged reason must end there.
      EXPECT_NE(log.find(std::string(row.refused) + "\n"), std::string::npos) << log;
      EXPECT_EQ(Difference(before, Snapshot(install_->path())), "") << log;
      EXPECT_EQ(ReadFile(journal), Head() + records);
    } else {
      EXPECT_EQ(status, STATUS_OK) << log;
      EXPECT_FALSE(FileExists(journal)) << log;
      row.check();
    }
    ASSERT_EQ(unlink(Install("out").c_str()), 0);  // the outside directory is shared by the rows
    // Only one row makes this file, so the result is not looked at. Left behind, it would be part
    // of the later rows' outside directory.
    unlink((out + "/fresh").c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Recovery from the journals that the writer leaves

// Where the interrupted update stopped.
enum class Stop {
  kBeforeCommit,   // in the middle: records and changes, no commit
  kAtCommit,       // the commit record is on disk, the backups not yet dropped
  kRolledBack,     // rolled back completely, the journal not yet removed
  kCommitted,      // committed and the backups dropped, the journal not yet removed
};

// The loop runs a row in a fixed order: `version` is handed over before Begin, then come
// `announce`, SaveAnnounced, `execute` and WriteFinalFile. A null `version` means that no final
// file is set.
struct UpdateRow {
  const char* name;
  std::function<void()> announce;  // the announcements, between Begin and SaveAnnounced
  std::function<void()> execute;   // the changes, as the actions make them
  const char* version = nullptr;   // the version record the update writes, if any
  const char* old_version = nullptr;  // the version record installed before it, if any
};

// Replaces or deletes the file at `path` as an action does: its original kept first.
void Remove(const char* path) {
  // lstat matters for the row that replaces "l": the link itself is saved, not the file "a" behind
  // it. The original must be saved before the unlink, which would otherwise take away its last
  // name.
  struct stat st;
  ASSERT_EQ(lstat(path, &st), 0) << path;
  ASSERT_EQ(update_transaction.SaveOriginal(path, st), STATUS_OK) << path;
  ASSERT_EQ(unlink(path), 0) << path;
}
// The transaction hears of the file before it exists. A record without its file is harmless to
// recovery, while a file that no record names would outlive a rollback.
void Create(const char* path, const char* content) {
  ASSERT_EQ(update_transaction.PrepareNewFile(path), STATUS_OK) << path;
  WriteFile(path, content);
}

// The real transaction makes each change in a fresh installation, is stopped at one of four
// points, and the journal it leaves is given to recovery. The result must equal one whole release,
// down to the inodes, and never a mixture.
TEST_F(JournalTest, RecoveryRollsBackBeforeTheCommitAndCompletesAfterIt) {
  const std::vector<UpdateRow> rows = {
      {"a file replaced", [] { update_transaction.AnnounceReplace("a"); },
       [] {
         // The new file needs no Create here, because its path is covered by the record of the
         // original's backup: putting the backup back replaces whatever stands at "a".
         Remove("a");
         WriteFile("a", kNew);
       }},
      {"a file replaced that was not announced", [] {},
       [] {
         // Nothing was announced, so SaveOriginal has to keep and record the original by itself.
         Remove("a");
         WriteFile("a", kNew);
       }},
      {"a file created in new directories", [] { update_transaction.AnnounceCreate("n/m/f"); },
       [] { Create("n/m/f", kNew); }},
      {"a symbolic link replaced by a file", [] { update_transaction.AnnounceReplace("l"); },
       [] {
         Remove("l");
         WriteFile("l", kNew);
       }},
      {"the files of a directory removed, and the directory",
       [] {
         update_transaction.AnnounceReplace("d/f1");
         update_transaction.AnnounceReplace("d/s/f2");
       },
       [] {
         // The files go first, each with its original kept, and the directory after them. A good
         // status does not yet say that the directory went, so `removed` is checked as well.
         Remove("d/f1");
         Remove("d/s/f2");
         bool removed = false;
         ASSERT_EQ(update_transaction.RemoveDirectory("d", false, &removed), STATUS_OK);
         ASSERT_TRUE(removed);
       }},
      {"a file that becomes a directory", [] { update_transaction.AnnounceReplace("x"); },
       [] {
         // A rollback has to work backwards here: "x/inside" goes first, then the directory, and
         // only then is the name free for the old file.
         Remove("x");
         ASSERT_EQ(update_transaction.PrepareNewDirectory("x"), STATUS_OK);
         Create("x/inside", kNew);
       }},
      {"a directory that becomes a file", [] { update_transaction.AnnounceReplace("e/g"); },
       [] {
         Remove("e/g");
         bool removed = false;
         ASSERT_EQ(update_transaction.RemoveDirectory("e", true, &removed), STATUS_OK);
         ASSERT_TRUE(removed);
         // The name "e" is free only once the directory has been moved out of the way. The file is
         // new at this path, so it goes through Create.
         Create("e", kNew);
       }},
      {"the version record written for the first time", [] {}, [] {}, "app=x version=2\n"},
      {"the version record replaced", [] {}, [] {}, "app=x version=2\n", "app=x version=1\n"},
  };
  const Stop stops[] = {Stop::kBeforeCommit, Stop::kAtCommit, Stop::kRolledBack,
                        Stop::kCommitted};
  // Runs parallel to `stops`; the same index picks both, so a new stop needs an entry in each and
  // a new bound in the loop.
  const char* stop_names[] = {"before the commit", "at the commit", "rolled back", "committed"};
  unsigned char digest[kPackageDigestSize];
  // The bytes 0 to 31, which recovery must hand back unchanged from the journal.
  for (unsigned i = 0; i < kPackageDigestSize; ++i) digest[i] = static_cast<unsigned char>(i);
  int runs = 0;
  for (const UpdateRow& row : rows) {
    for (size_t s = 0; s < 4; ++s) {
      const Stop stop = stops[s];
      SCOPED_TRACE(std::string(row.name) + ", stopped " + stop_names[s]);
      Enter();
      WriteFile("a", kOld);
      WriteFile("x", kOld);
      WriteFile("d/f1", kOld);
      WriteFile("d/s/f2", kOld);
      WriteFile("e/g", kOld);
      ASSERT_EQ(symlink("a", "l"), 0);
      // Written before the snapshot, so an installed version record is part of the old release
      // that a rollback must restore.
      if (row.old_version) WriteFile(kInstalledVersionName, row.old_version);
      if (row.version) update_transaction.SetFinalFile(kInstalledVersionName, row.version);
      const Entries old_release = Snapshot(install_->path());

      ASSERT_EQ(update_transaction.Begin(digest), STATUS_OK);
      row.announce();
      ASSERT_EQ(update_transaction.SaveAnnounced(), STATUS_OK);
      row.execute();
      ASSERT_EQ(update_transaction.WriteFinalFile(), STATUS_OK);
      // The new release: what stands now, less the update's backups.
      Entries new_release = Snapshot(install_->path());
      // The suffix is looked for anywhere in the path, so whatever lies below a directory moved
      // aside is dropped along with it. erase returns the following entry, which keeps the
      // iterator valid.
      for (auto it = new_release.begin(); it != new_release.end();) {
        it = it->first.find(kBackupSuffix) != std::string::npos ? new_release.erase(it)
                                                                 : std::next(it);
      }
      const std::string journal = Install(kJournalName);
      const std::string aside = Install("journal-kept");
      switch (stop) {
        case Stop::kBeforeCommit:
          // Neither Commit nor Rollback was called, so End has to refuse to remove the journal;
          // recovery depends on it.
          EXPECT_FALSE(update_transaction.End()) << "an unsettled journal stays";
          break;
        case Stop::kAtCommit:
          EXPECT_FALSE(update_transaction.End());
          // Written by hand because Commit would also drop the backups, and this stop is the
          // moment between the two. End comes first, so the transaction is finished with the file.
          Append(journal, "commit\n");
          break;
        case Stop::kRolledBack:
        case Stop::kCommitted:
          // Settled, and stopped before the journal went: its inode is kept by a second name
          // while the run removes it, and put back.
          ASSERT_EQ(stop == Stop::kCommitted ? update_transaction.Commit()
                                             : update_transaction.Rollback(),
                    STATUS_OK);
          // A journal written anew would be younger than the changes it records, hence the second
          // name for the same inode. End removes only the journal's usual name, and the rename
          // leaves just one name again, as a journal with other names is refused.
          ASSERT_EQ(link(journal.c_str(), aside.c_str()), 0);
          EXPECT_TRUE(update_transaction.End());
          ASSERT_EQ(rename(aside.c_str(), journal.c_str()), 0);
          break;
      }
      ASSERT_TRUE(FileExists(journal));
      const bool committed = stop == Stop::kAtCommit || stop == Stop::kCommitted;

      Recovery recovery;
      // For the two settled stops the backups are already gone, yet the records still name them.
      // Recovery has to pass over finished work and arrive at the same release.
      const int status = Recover(&recovery);
      ++runs;
      const std::string log = Log();
      EXPECT_EQ(status, STATUS_OK) << log;
      EXPECT_TRUE(recovery.found);
      EXPECT_EQ(recovery.completed, committed);
      // The digest is checked for rollbacks too, not only for completed updates.
      EXPECT_EQ(std::memcmp(recovery.digest, digest, kPackageDigestSize), 0);
      EXPECT_NE(log.find(committed ? "an interrupted update had completed: "
                                   : "an interrupted update was rolled back: "),
                std::string::npos)
          << log;
      if (committed) {
        EXPECT_TRUE(FileExists(journal)) << "kept until the run's outcome is recorded";
        EXPECT_TRUE(RemoveJournal());
      }
      EXPECT_FALSE(FileExists(journal));
      // The very files of the release it ends in: inodes, bits and contents.
      EXPECT_EQ(Difference(committed ? new_release : old_release, Snapshot(install_->path())), "")
          << log;

      // Once the journal is gone, a further recovery finds nothing to do, so the first one left no
      // unfinished state behind.
      Recovery again;
      EXPECT_EQ(Recover(&again), STATUS_OK);
      EXPECT_FALSE(again.found);
    }
  }
  // With nine rows and four stops, a full pass prints 36. A failed assertion in the loop ends the
  // test before this line.
  std::printf("[ journal ] interrupted updates recovered: %d\n", runs);
}

}  // namespace
