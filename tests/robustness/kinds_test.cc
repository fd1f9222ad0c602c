// A full package brings an installation of a version that it was not made from to exactly the new
// release, whatever kind of thing stands at a path (nothing, a file, a directory, a link) and
// whatever the new release puts there: through the real tov and the real updater. A failure late
// in such an update gives back exactly the installation as it was, and a file that no release
// installed, in a directory in the way, stops the update before anything changes.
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

// Puts `kind` at `root`/p, with `tag` in what it holds; a directory holds a file and a
// subdirectory with a file.
void Put(const std::string& root, Kind kind, const std::string& tag) {
  mkdir(root.c_str(), 0755);
  PutKind(root + "/p", kind, tag);
  WriteFile(root + "/common", "common of " + tag + "\n", 0644);
}

// The release that the full package is made from: not the installed one. It names the
// installed directory's files (an earlier release had them), but differs in kind at p wherever
// it can, so that the package meets at p what its own base did not have there.
Kind ListedKind(Kind installed) {
  switch (installed) {
    case Kind::kAbsent: return Kind::kFile;
    case Kind::kFile: return Kind::kDirectory;
    case Kind::kDirectory: return Kind::kDirectory;
    case Kind::kLink: return Kind::kDirectory;
  }
  return Kind::kAbsent;
}

// Copies a tree with its permission bits.
void CopyTree(const std::string& from, const std::string& to) {
  RunResult r = RunProgram({"/bin/cp", "-a", from, to});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Runs tov; fails the test unless it succeeds.
void Tov(const std::vector<std::string>& args) {
  std::vector<std::string> argv{TOV_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProgram(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The package in `update_dir` again, with `extra` appended to its manifest.
void AppendToManifest(const std::string& update_dir, const std::string& extra) {
  TempDir items;
  Tov({"extract", "-C", items.path(), update_dir + "/update.tov"});
  std::vector<PackageItem> list;
  for (const std::string& name : ListFiles(items.path())) {
    if (name != "update.manifest") list.push_back({name, ReadFile(items / name), 0644});
  }
  WritePackage(update_dir, ReadFile(items / "update.manifest") + extra, list);
}

struct Case {
  Kind installed, fresh;
  std::string name() const {
    return std::string(KindName(installed)) + " becomes " + KindName(fresh);
  }
};

std::vector<Case> EveryPair() {
  const Kind kinds[] = {Kind::kAbsent, Kind::kFile, Kind::kDirectory, Kind::kLink};
  std::vector<Case> cases;
  for (Kind a : kinds) {
    for (Kind b : kinds) cases.push_back({a, b});
  }
  return cases;
}

// Every pair of kinds at one path: applied by the full package, the installation becomes exactly
// the new release, and nothing of the updater's stays in it; with a line that fails after every
// other line, it stays exactly as it was.
TEST(KindsTest, FullPackageTurnsEveryKindIntoEveryOther) {
  const mode_t old_mask = umask(022);
  for (const Case& c : EveryPair()) {
    SCOPED_TRACE(c.name());
    TempDir work;
    Put(work / "installed", c.installed, "1.5");
    Put(work / "listed", ListedKind(c.installed), "1.0");
    Put(work / "new", c.fresh, "2.0");
    Tov({"package", "--full", work / "listed", work / "new", work / "update"});
    if (HasFailure()) break;
    const Entries installed = AllEntries(work / "installed");

    CopyTree(work / "installed", work / "install");
    RunUpdater(work / "update", work / "install");
    EXPECT_EQ(UpdateStatus(work / "update"), "succeeded\n") << ReadFile(work / "update/update.log");
    EXPECT_EQ(Difference(AllEntries(work / "new"), AllEntries(work / "install")), "")
        << ReadFile(work / "update/update.log");

    // The same package, failing at its very end: its item is missing.
    AppendToManifest(work / "update", "add \"zz-missing\"\n");
    CopyTree(work / "installed", work / "install2");
    RunUpdater(work / "update", work / "install2");
    EXPECT_EQ(UpdateStatus(work / "update"), "failed: 6\n") << ReadFile(work / "update/update.log");
    EXPECT_EQ(Difference(installed, AllEntries(work / "install2")), "")
        << ReadFile(work / "update/update.log");
  }
  umask(old_mask);
}

// A directory in the way of a file or link that holds a file no release installed (the user's
// own): the update fails in the prepare phase with 7, naming that file, and changes nothing. The
// same file in a directory that the new release merely no longer has stays, with its directory.
TEST(KindsTest, UsersOwnFileInTheWayStopsTheUpdateBeforeAnyChange) {
  const mode_t old_mask = umask(022);
  for (Kind fresh : {Kind::kFile, Kind::kLink, Kind::kAbsent}) {
    SCOPED_TRACE(KindName(fresh));
    TempDir work;
    Put(work / "listed", Kind::kDirectory, "1.0");
    Put(work / "new", fresh, "2.0");
    Tov({"package", "--full", work / "listed", work / "new", work / "update"});
    CopyTree(work / "listed", work / "install");
    WriteFile(work / "install/p/sub/mine", "the user's own\n");
    const Entries before = AllEntries(work / "install");
    RunUpdater(work / "update", work / "install");
    const std::string log = ReadFile(work / "update/update.log");
    if (fresh == Kind::kAbsent) {
      EXPECT_EQ(UpdateStatus(work / "update"), "succeeded\n") << log;
      Entries expected = AllEntries(work / "new");
      expected["p"] = "directory";
      expected["p/sub"] = "directory";
      expected["p/sub/mine"] = before.at("p/sub/mine");
      EXPECT_EQ(Difference(expected, AllEntries(work / "install")), "") << log;
      EXPECT_NE(log.find("the directory p/sub holds p/sub/mine; it stays\n"), std::string::npos)
          << log;
      continue;
    }
    EXPECT_EQ(UpdateStatus(work / "update"), "failed: 7\n") << log;
    EXPECT_NE(log.find("p holds p/sub/mine, which no release installed\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("EXECUTE"), std::string::npos) << "failed in the prepare phase:\n" << log;
    EXPECT_EQ(Difference(before, AllEntries(work / "install")), "") << log;
  }
  umask(old_mask);
}

// The lines of a full package are newer than "add", "link" and "dir": an updater that does not know
// a keyword (as an older one does not know "add-over") refuses the whole manifest with 5 before
// anything changes, whichever line holds it.
TEST(KindsTest, UnknownKeywordIsRefusedBeforeAnyChange) {
  const char* lines[] = {"add-over-all \"p\"\n", "rmdir \"p\"\n", "replace \"p\" \"x\"\n"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    TempDir update, install;
    WriteFile(install / "p/inner", "kept\n");
    WriteFile(install / "q", "kept too\n");
    WritePackage(update.path(), std::string("remove \"q\"\nremove-over \"p/inner\"\n") + line,
                 {});
    const Entries before = AllEntries(install.path());
    RunUpdater(update.path(), install.path());
    EXPECT_EQ(UpdateStatus(update.path()), "failed: 5\n") << ReadFile(update / "update.log");
    EXPECT_EQ(Difference(before, AllEntries(install.path())), "");
  }
}

}  // namespace
