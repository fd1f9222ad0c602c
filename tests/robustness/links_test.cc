// Symbolic links that stand in the installation never take the updater out of it, end to end
// through the real binary: every kind of manifest line, and the paths that recovery reads from a
// journal, through a link to a directory outside, to "/", and a chain of links that ends outside,
// fail before anything changes; a link that stays inside keeps working. And recovery trusts a
// journal only as far as it proves what it names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "robustness_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace robustness;

// Every "victim", inside or outside, starts with this text. One patch therefore fits them all, and
// a patch line is refused for its path, not for a base that does not match.
const char kOld[] = "the file as it stands\n";
const char kNew[] = "the file as the update makes it\n";

// The ways into a directory through links: `prefix` is what a manifest path starts with to reach
// the directory holding "victim".
struct Way {
  const char* name;
  // Ends in a slash. Journal records append a name to it directly; the manifest test cuts the
  // slash off first.
  std::string prefix;
  const char* link;  // the link the log names; null for the link that stays inside
};

// An installation with its links, beside a directory "outside" holding a file "victim"; the
// installation's "lib64" holds one too, reached through the link "lib" and through "abs-lib", a
// link to it by its absolute path (which the kernel's check of a path beneath a directory refuses
// outright, so that the updater's own walk of the path decides).
class LinkSetup {
 public:
  static constexpr size_t kWays = 5;
  LinkSetup() : install(root / "install"), outside(root / "outside") {
    WriteFile(install + "/a", "a file\n");
    WriteFile(install + "/lib64/victim", kOld);
    WriteFile(install + "/hop/.keep", "");
    WriteFile(outside + "/victim", kOld);
    for (const auto& [link, target] :
         std::vector<std::pair<std::string, std::string>>{{"lib", "lib64"},
                                                          {"to-dir", "../outside"},
                                                          {"to-root", "/"},
                                                          {"chain", "hop/next"},
                                                          {"hop/next", "../chain-end"},
                                                          {"chain-end", "../outside"},
                                                          {"abs-lib", install + "/lib64"}}) {
      EXPECT_EQ(symlink(target.c_str(), (install + "/" + link).c_str()), 0) << link;
    }
  }
  std::vector<Way> Ways() const {
    return {{"a link to a directory outside", "to-dir/", "to-dir"},
            {"a link to /", "to-root" + outside + "/", "to-root"},
            {"a chain of links that ends outside", "chain/", "chain"},
            {"a link that stays inside", "lib/", nullptr},
            {"an absolute link that stays inside", "abs-lib/", nullptr}};
  }

  // Must stay declared before `install` and `outside`: members are initialised in the order of
  // declaration, and both of those are built from `root`.
  TempDir root, update;
  const std::string install, outside;
};

// Runs the updater and returns the status it left in the update directory, with its newline. The
// log lies in the same directory, so callers read it only after this returns.
std::string Update(const std::string& update_dir, const std::string& install) {
  RunUpdater(update_dir, install);
  return UpdateStatus(update_dir);
}

// ---------------------------------------------------------------------------------------------
// Manifest lines

struct LineCase {
  const char* kind;
  std::string line;  // with PATH for the path below the way
  std::vector<PackageItem> items;
  // Named by its real path under "lib64", never through "lib", because that is where the change
  // shows up when the installation is listed.
  const char* entry;  // the entry of "lib64" that the line changes
  std::string after;  // what it is after the update, as AllEntries gives it; "" when gone
};

// Replaces every occurrence and goes on searching behind the inserted text, so a `with` that
// contains `what` is not expanded again. `what` must not be empty: an empty string is found at
// every position and the loop would not end.
std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

TEST(LinksTest, NoManifestLineLeadsOutOfTheInstallation) {
  const std::string patch = PatchBetween(kOld, kNew);
  const std::string new_file = std::string("file 0644 ") + kNew;
  const LineCase lines[] = {
      {"add", "add \"PATH/victim\"", {{"PATH/victim", kNew}}, "lib64/victim", new_file},
      {"add-if", "add-if \"a\" \"PATH/victim\"", {{"PATH/victim", kNew}}, "lib64/victim", new_file},
      {"remove", "remove \"PATH/victim\"", {}, "lib64/victim", ""},
      {"patch", "patch \"p\" \"PATH/victim\"", {{"p", patch}}, "lib64/victim", new_file},
      {"patch-if", "patch-if \"a\" \"p\" \"PATH/victim\"", {{"p", patch}}, "lib64/victim",
       new_file},
      {"link", "link \"PATH/victim\" \"elsewhere\"", {}, "lib64/victim", "link to elsewhere"},
      {"dir", "dir \"PATH/made/deeper\"", {}, "lib64/made/deeper", "directory"},
      {"patch-from, written there", "patch-from \"p\" \"lib64/victim\" \"PATH/victim\"",
       {{"p", patch}}, "lib64/victim", new_file},
      {"patch-from, read there", "patch-from \"p\" \"PATH/victim\" \"lib64/victim\"",
       {{"p", patch}}, "lib64/victim", new_file},
  };
  int runs = 0;
  for (const LineCase& c : lines) {
    for (size_t w = 0; w < LinkSetup::kWays; ++w) {
      LinkSetup s;
      const Way way = s.Ways()[w];
      SCOPED_TRACE(std::string(c.kind) + " through " + way.name);
      const std::string path = way.prefix.substr(0, way.prefix.size() - 1);
      std::vector<PackageItem> items = c.items;
      for (PackageItem& item : items) item.name = Replace(item.name, "PATH", path);
      WritePackage(s.update.path(), Replace(c.line, "PATH", path) + "\n", items);
      const Entries install_before = AllEntries(s.install), outside_before = AllEntries(s.outside);

      const std::string status = Update(s.update.path(), s.install);
      ++runs;
      const std::string log = ReadFile(s.update / "update.log");
      EXPECT_EQ(Difference(outside_before, AllEntries(s.outside)), "") << log;
      if (way.link) {
        EXPECT_EQ(status, "failed: 5\n") << log;
        EXPECT_EQ(Difference(install_before, AllEntries(s.install)), "") << log;
        const std::string named = Replace(c.line, "PATH", path);
        const std::string target = named.substr(named.find("\"" + path) + 1);
        EXPECT_NE(log.find(target.substr(0, target.find('"')) +
                           " leads out of the installation through the link " + way.link + "\n"),
                  std::string::npos)
            << log;
      } else {
        EXPECT_EQ(status, "succeeded\n") << log;
        Entries expected = install_before;
        if (c.after.empty()) {
          expected.erase(c.entry);
        } else {
          expected[c.entry] = c.after;
        }
        if (std::string(c.kind) == "dir") expected["lib64/made"] = "directory";
        EXPECT_EQ(Difference(expected, AllEntries(s.install)), "") << log;
      }
    }
  }
  std::printf("[ robustness ] lines through links: %d runs\n", runs);
}

// A link that an earlier line of the same manifest makes is no way out either.
TEST(LinksTest, NoPathLeadsThroughALinkTheUpdateMakes) {
  LinkSetup s;
  // "made" does not exist when the update starts, so looking at the links on disk cannot reveal
  // the problem; the updater has to take the manifest's own earlier lines into account.
  WritePackage(s.update.path(), "link \"made\" \"../outside\"\nadd \"made/victim\"\n",
               {{"made/victim", kNew}});
  const Entries install_before = AllEntries(s.install), outside_before = AllEntries(s.outside);
  EXPECT_EQ(Update(s.update.path(), s.install), "failed: 5\n");
  const std::string log = ReadFile(s.update / "update.log");
  EXPECT_NE(log.find("made/victim leads through the link made that the update makes\n"),
            std::string::npos)
      << log;
  // Also proves that the link line itself was not carried out: "made" would show up here as a new
  // entry.
  EXPECT_EQ(Difference(install_before, AllEntries(s.install)), "");
  EXPECT_EQ(Difference(outside_before, AllEntries(s.outside)), "");
}

// ---------------------------------------------------------------------------------------------
// Recovery

std::string JournalText(const std::string& records) {
  // A journal with its two header lines and then `records`, each of which must end in a newline.
  // With empty `records` it is a journal that has only been begun.
  return "updater journal 1\npackage " + std::string(64, '0') + "\n" + records;
}

// Uses lstat, so for a link it gives the link's own inode, not its target's. Returns 0 when
// nothing stands at `path`.
ino_t Inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One record of the journal of an update cut short, with what the update had made for it.
struct RecordCase {
  const char* kind;
  // Makes, in `dir` (reached through `path`, a way's prefix), what the record names, as the
  // update would have after its journal was begun; returns the record.
  std::string (*make)(const std::string& dir, const std::string& path);
};

TEST(LinksTest, RecoveryNeverFollowsAJournalPathOutOfTheInstallation) {
  const RecordCase records[] = {
      {"new",
       [](const std::string& dir, const std::string& path) {
         WriteFile(dir + "/fresh", kNew);
         return "new " + path + "fresh\n";
       }},
      {"dir",
       [](const std::string& dir, const std::string& path) {
         EXPECT_EQ(mkdir((dir + "/made").c_str(), 0755), 0);
         return "dir " + path + "made\n";
       }},
      {"backup",
       [](const std::string& dir, const std::string& path) {
         EXPECT_EQ(link((dir + "/victim").c_str(), (dir + "/victim.zel-backup").c_str()), 0);
         EXPECT_EQ(unlink((dir + "/victim").c_str()), 0);
         WriteFile(dir + "/victim", kNew);
         return "backup 0 " + std::to_string(Inode(dir + "/victim.zel-backup")) + " " + path +
                "victim\n";
       }},
      {"copy",
       [](const std::string& dir, const std::string& path) {
         WriteFile(dir + "/victim.zel-backup", "a partial co");
         return "copy 0 " + path + "victim\n";
       }},
  };
  int runs = 0;
  for (const RecordCase& c : records) {
    for (size_t w = 0; w < LinkSetup::kWays; ++w) {
      LinkSetup s;
      const Way way = s.Ways()[w];
      SCOPED_TRACE(std::string(c.kind) + " record through " + way.name);
      WritePackage(s.update.path(), "add \"added\"\n", {{"added", kNew}});
      const std::string journal = s.install + "/" + kJournalName;
      WriteFile(journal, JournalText(""), 0600);
      const std::string dir = way.link ? s.outside : s.install + "/lib64";
      const Entries install_start = AllEntries(s.install);  // what recovery must give back
      const std::string record = c.make(dir, way.prefix);
      WriteFile(journal, JournalText(record), 0600);
      const Entries install_before = AllEntries(s.install), outside_before = AllEntries(s.outside);

      const std::string status = Update(s.update.path(), s.install);
      ++runs;
      const std::string log = ReadFile(s.update / "update.log");
      if (way.link) {
        EXPECT_EQ(status, "failed: 8\n") << log;
        EXPECT_EQ(Difference(install_before, AllEntries(s.install)), "") << log;
        EXPECT_EQ(Difference(outside_before, AllEntries(s.outside)), "") << log;
        EXPECT_NE(log.find(" leads out of the installation through the link " +
                           std::string(way.link) + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("is damaged; nothing was changed\n"), std::string::npos) << log;
      } else {
        EXPECT_EQ(status, "succeeded\n") << log;
        Entries expected = install_start, actual = AllEntries(s.install);
        expected.erase(kJournalName);
        EXPECT_EQ(ReadFile(s.install + "/added"), kNew);
        expected["added"] = actual["added"];  // the package's file, applied after recovery
        EXPECT_EQ(Difference(expected, actual), "") << log;
        EXPECT_NE(log.find("an interrupted update was rolled back: 1 journal records undone\n"),
                  std::string::npos)
            << log;
      }
    }
  }
  std::printf("[ robustness ] journal records through links: %d runs\n", runs);
}

// ---------------------------------------------------------------------------------------------
// What a journal proves

struct ProofCase {
  const char* name;
  // Prepares the installation around the journal, which exists when it is called and holds the
  // returned records afterwards.
  std::string (*make)(const std::string& install, const std::string& journal);
  // Decides which snapshot counts: a proven journal must lead back to `start`, a refused one must
  // leave `before` untouched.
  bool proven;  // a genuine journal: rolled back; otherwise refused as damaged
};

// The refused cases each spoil one thing: either the journal itself is doubtful while its record
// is the proven "new fresh", or the journal is sound and the record names something it cannot have
// made.
TEST(LinksTest, RecoveryDeletesOnlyWhatTheJournalProvesItsUpdateMade) {
  std::vector<ProofCase> cases = {
      {"a new file made since the journal",
       [](const std::string& install, const std::string&) {
         WriteFile(install + "/fresh", kNew);
         return std::string("new fresh\n");
       },
       true},
      {"a backup linked since the journal",
       [](const std::string& install, const std::string&) {
         EXPECT_EQ(link((install + "/x").c_str(), (install + "/x.zel-backup").c_str()), 0);
         EXPECT_EQ(unlink((install + "/x").c_str()), 0);
         WriteFile(install + "/x", kNew);
         return "backup 0 " + std::to_string(Inode(install + "/x.zel-backup")) + " x\n";
       },
       true},
      {"a journal that others may write",
       [](const std::string& install, const std::string& journal) {
         WriteFile(install + "/fresh", kNew);
         // The record and the file are those of the first case, which is accepted; only the
         // journal's mode differs.
         EXPECT_EQ(chmod(journal.c_str(), 0622), 0);
         return std::string("new fresh\n");
       },
       false},
      {"a journal with a second name",
       [](const std::string& install, const std::string& journal) {
         WriteFile(install + "/fresh", kNew);
         EXPECT_EQ(link(journal.c_str(), (install + "/other-name").c_str()), 0);
         return std::string("new fresh\n");
       },
       false},
      {"a new file that is the installation's own",
       [](const std::string&, const std::string&) { return std::string("new a\n"); }, false},
      {"a new directory that is the installation's own",
       [](const std::string&, const std::string&) { return std::string("dir empty\n"); }, false},
      {"a backup that is the installation's own file named like one",
       [](const std::string& install, const std::string&) {
         // The inode in the record is the right one, so a matching number alone must not be
         // enough: the file was there before the journal.
         return "backup 0 " + std::to_string(Inode(install + "/own.zel-backup")) + " own\n";
       },
       false},
      {"a partial copy that is the installation's own file named like a backup",
       [](const std::string&, const std::string&) { return std::string("copy 0 own\n"); },
       false},
      {"a new file that is a FIFO",
       [](const std::string& install, const std::string&) {
         // Made after the journal, like a genuine new file, so only its kind can tell against it.
         EXPECT_EQ(mkfifo((install + "/pipe").c_str(), 0644), 0);
         return std::string("new pipe\n");
       },
       false},
  };
  // Giving a file to another user takes root, so this case is added only then: ten cases as root,
  // nine otherwise.
  if (geteuid() == 0) {
    cases.push_back({"a journal of another user",
                     [](const std::string& install, const std::string& journal) {
                       WriteFile(install + "/fresh", kNew);
                       EXPECT_EQ(chown(journal.c_str(), 65534, 65534), 0);
                       return std::string("new fresh\n");
                     },
                     false});
  }
  for (const ProofCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir update, install;
    WriteFile(install / "a", kOld);
    WriteFile(install / "x", kOld);
    WriteFile(install / "own", kNew);
    WriteFile(install / "own.zel-backup", "the installation's own file\n");
    ASSERT_EQ(mkdir((install / "empty").c_str(), 0755), 0);
    // Stands between the installation's own files and the journal so that their birth times can be
    // told apart. Moved below the journal, it would no longer separate them. The skip leaves the
    // whole test, not just this case.
    if (!PassTheClock(install.path())) GTEST_SKIP() << "NOT run: this file system keeps no birth times";
    // Taken before the journal exists, so unlike in the test above there is no journal entry to
    // erase from the expected result.
    const Entries start = AllEntries(install.path());
    const std::string journal = install / kJournalName;
    WriteFile(journal, JournalText(""), 0600);
    const std::string records = c.make(install.path(), journal);
    // Passes on the mode the journal has now, since a fixed 0600 could undo the 0622 that one case
    // sets.
    WriteFile(journal, JournalText(records), FileMode(journal));
    WritePackage(update.path(), "add \"added\"\n", {{"added", kNew}});
    const Entries before = AllEntries(install.path());

    const std::string status = Update(update.path(), install.path());
    const std::string log = ReadFile(update / "update.log");
    Entries after = AllEntries(install.path());
    if (c.proven) {
      EXPECT_EQ(status, "succeeded\n") << log;
      Entries expected = start;
      // Copied from the result so that the comparison covers everything else; the contents of the
      // added file are checked separately.
      expected["added"] = after["added"];
      EXPECT_EQ(ReadFile(install / "added"), kNew);
      EXPECT_EQ(Difference(expected, after), "") << log;
    } else {
      EXPECT_EQ(status, "failed: 8\n") << log;
      EXPECT_EQ(Difference(before, after), "") << log;
      EXPECT_NE(log.find("is damaged; nothing was changed\n"), std::string::npos) << log;
    }
  }
  std::printf("[ robustness ] journals proven or refused: %zu\n", cases.size());
}

}  // namespace
