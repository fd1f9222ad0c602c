// Manifests applied end to end through the real updater binary, with real packages.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace testing_support;

// Runs the updater on small manifests and compares what it leaves behind with what the manifest
// promised. A test lays out files in the installation directory, then hands manifest text and
// package items to one helper, which packs them, runs the updater and returns its status text; the
// test then looks at the installed files and, where the phases matter, at the log. Googletest
// builds a new fixture for each test, so tests start with their own pair of directories. Cases
// looped inside one test share that pair, so the loop must restore whatever a run may have
// changed.
class ManifestEndToEndTest : public ::testing::Test {
 protected:
  // Writes the package and runs the updater in the installation; returns "update.status".
  std::string Apply(const std::string& manifest, const std::vector<PackageItem>& items,
                    const std::vector<std::string>& prefix = {}) {
    WritePackage(update_.path(), manifest, items);
    UpdaterRun how;
    how.prefix = prefix;
    // Whatever the updater prints to stderr fails the test, even when the status is the expected
    // one. The check does not abort, so the status is still returned and compared by the caller.
    EXPECT_EQ(RunUpdater(update_.path(), install_.path(), how).err, "");
    return UpdateStatus(update_.path());
  }
  std::string Log() { return ReadFile(update_ / "update.log"); }
  std::string In(const std::string& path) { return install_ / path; }
  // Backups or a journal left in the installation, or files in the update directory.
  std::vector<std::string> Backups() { return Leftovers(update_.path(), install_.path()); }

  TempDir update_, install_;
};

TEST_F(ManifestEndToEndTest, MalformedLineAnywhereChangesNothing) {
  const char* bad_lines[] = {
      " \t ",            // blanks only
      "Remove \"keep\"",  // keyword in other letter case
      " # not a comment",
      "add",
      "add ",
      "frobnicate \"keep\"",
  };
  // Each bad line is tried before and after the good ones. With "add" in last place the manifest
  // is: remove "keep", add "new", add. Two valid lines then precede the error, so an updater that
  // acted while still reading would already have removed "keep".
  for (const char* bad : bad_lines) {
    for (bool first : {true, false}) {
      SCOPED_TRACE(std::string(bad) + (first ? " (first line)" : " (last line)"));
      WriteFile(In("keep"), "kept");
      std::string good = "remove \"keep\"\nadd \"new\"\n";
      std::string manifest = first ? std::string(bad) + "\n" + good : good + bad + "\n";
      // The package does contain "new", so the failure cannot come from a missing item and must
      // come from the bad line.
      EXPECT_EQ(Apply(manifest, {{"new", "n"}}), "failed: 5\n");
      EXPECT_EQ(ListFiles(install_.path()), std::vector<std::string>{"keep"});
      // The whole log is compared: a single PREPARE line would show that work began before the
      // manifest had been read to its end. It also has to hold the latest run alone, since the
      // loop reuses the update directory.
      EXPECT_EQ(Log(), "failed: 5\ncalling QuitProgressUI\n") << "nothing was prepared";
    }
  }
}

TEST_F(ManifestEndToEndTest, ManifestSyntaxVariantsApply) {
  WriteFile(In("old one"), "old");
  WriteFile(In("gone"), "gone");
  // Mixes the accepted forms in one manifest: CRLF, a lone CR and LF as line ends, an empty line,
  // a tab after the keyword, a path without quotes, and a comment with no blank after the "#".
  std::string manifest =
      "# a comment\r\n"
      "add \"dir with blanks/new file\"\r\n"
      "\r\n"
      "remove\t\"old one\"\r"
      "#another comment\n"
      "remove gone\n"
      "add-if \"dir with blanks/new file\" \"never\"";  // no final newline
  // The add-if tests for a file that the first line of this same manifest adds. "never" must still
  // be left out, because the condition is judged on the installation as it stood before anything
  // was executed.
  EXPECT_EQ(Apply(manifest, {{"dir with blanks/new file", "fresh", 0640}, {"never", "x"}}),
            "succeeded\n");
  EXPECT_EQ(ListFiles(install_.path()), std::vector<std::string>{"dir with blanks/new file"});
  EXPECT_EQ(ReadFile(In("dir with blanks/new file")), "fresh");
  EXPECT_EQ(FileMode(In("dir with blanks/new file")), 0640);
}

TEST_F(ManifestEndToEndTest, AddRemoveAndAddIfChangeExactlyWhatTheySay) {
  // The old mode 0644 differs from the item's 0700, so the later mode check can tell which of the
  // two was applied.
  WriteFile(In("bin/tool"), "old tool", 0644);
  WriteFile(In("obsolete"), "bye");
  WriteFile(In("present"), "test file");
  std::string manifest =
      "add \"lib/deep/new.so\"\n"
      "add \"bin/tool\"\n"
      "remove \"obsolete\"\n"
      "remove \"missing\"\n"
      "add-if \"absent\" \"skipped\"\n"
      "add-if \"present\" \"conditional\"\n";
  std::vector<PackageItem> items = {{"lib/deep/new.so", "library", 0755},
                                    {"bin/tool", "new tool", 0700},
                                    {"skipped", "never added"},
                                    {"conditional", "added", 0600}};
  EXPECT_EQ(Apply(manifest, items), "succeeded\n");

  // The expected names are in sorted order, not manifest order, and directories appear just as
  // part of a file's path. "missing" and "skipped" leave no trace here.
  EXPECT_EQ(ListFiles(install_.path()),
            (std::vector<std::string>{"bin/tool", "conditional", "lib/deep/new.so", "present"}));
  // No package item describes these two directories; the updater makes them on the way to new.so
  // and gives them 0755.
  EXPECT_EQ(FileMode(In("lib")), 0755);
  EXPECT_EQ(FileMode(In("lib/deep")), 0755);
  EXPECT_EQ(ReadFile(In("lib/deep/new.so")), "library");
  EXPECT_EQ(FileMode(In("lib/deep/new.so")), 0755);
  EXPECT_EQ(ReadFile(In("bin/tool")), "new tool");
  EXPECT_EQ(FileMode(In("bin/tool")), 0700) << "the item's flags, not the old file's";
  EXPECT_EQ(ReadFile(In("conditional")), "added");
  EXPECT_EQ(FileMode(In("conditional")), 0600);

  // The log shows that a phase runs over all actions before the next phase starts. Removing a file
  // that does not exist is no error, and that action still passes through all three phases. The
  // add-if whose test file is absent yields no action at all, so "skipped" appears in no phase.
  EXPECT_EQ(Log(),
            "PREPARE ADD lib/deep/new.so\n"
            "PREPARE ADD bin/tool\n"
            "PREPARE REMOVE obsolete\n"
            "PREPARE REMOVE missing\n"
            "file cannot be removed because it does not exist; skipping\n"
            "PREPARE ADD conditional\n"
            "EXECUTE ADD lib/deep/new.so\n"
            "EXECUTE ADD bin/tool\n"
            "EXECUTE REMOVE obsolete\n"
            "EXECUTE REMOVE missing\n"
            "EXECUTE ADD conditional\n"
            "FINISH ADD lib/deep/new.so\n"
            "FINISH ADD bin/tool\n"
            "FINISH REMOVE obsolete\n"
            "FINISH REMOVE missing\n"
            "FINISH ADD conditional\n"
            "succeeded\n"
            "calling QuitProgressUI\n");
}

// A line that fails while executing (its item is no bzip2 stream) rolls back every change of the
// lines before it: the removed file and the replaced program come back as they were (the very
// same files, bits included), and what the update created, files and directories, is gone.
TEST_F(ManifestEndToEndTest, FailedExecutionRollsEverythingBack) {
  std::string tool = RandomBytes(30000, 1);
  WriteFile(In("bin/tool"), tool, 0755);
  WriteFile(In("data/removed"), "removed data", 0600);
  // The failing line stands fourth, so a removal, a replacement and a file in a new directory have
  // been carried out by then and must be undone, while the fifth line has not had its turn.
  std::string manifest =
      "remove \"data/removed\"\n"
      "add \"bin/tool\"\n"
      "add \"brand/new\"\n"
      "add \"broken\"\n"
      "add \"after-failure\"\n";
  // The replacement has mode 0644 against the old 0755, so a rollback that restored the bytes but
  // kept the new mode would be noticed.
  std::vector<PackageItem> items = {{"bin/tool", "replacement", 0644},
                                    {"brand/new", "new"},
                                    {"broken", "not a bzip2 stream", 0644, true},
                                    {"after-failure", "x"}};
  EXPECT_EQ(Apply(manifest, items), "failed: 8\n");

  EXPECT_EQ(ReadFile(In("bin/tool")), tool);
  EXPECT_EQ(FileMode(In("bin/tool")), 0755) << "the old program keeps its execute bits";
  EXPECT_EQ(ReadFile(In("data/removed")), "removed data");
  EXPECT_EQ(FileMode(In("data/removed")), 0600);
  // Asks for the directory itself, not for brand/new, because a rollback that deleted just the
  // file would leave an empty "brand" behind.
  EXPECT_FALSE(FileExists(In("brand"))) << "what the update created is removed";
  EXPECT_FALSE(FileExists(In("broken")));
  EXPECT_FALSE(FileExists(In("after-failure")));
  EXPECT_TRUE(Backups().empty());
  EXPECT_EQ(ListFiles(install_.path()), (std::vector<std::string>{"bin/tool", "data/removed"}));

  std::string log = Log();
  size_t first = log.find("### execution failed\n");
  // Has to stop the test here: if the marker were absent, first would be npos, first + 1 would
  // wrap to 0, and the next search would scan the whole log from its start.
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("### execution failed\n", first + 1), std::string::npos) << log;
  // This action comes after the failing one, yet it was prepared and so must be finished too.
  EXPECT_NE(log.find("FINISH ADD after-failure\n"), std::string::npos) << "every action finishes";
  const std::string tail = "failed: 8\ncalling QuitProgressUI\n";
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

// An "add" whose item the package lacks fails when the item is extracted, in the execute phase,
// with a reading error (6): the old file, backed up and deleted by then, comes back, and what the
// update created (the removed file's absence, new directories) is undone.
TEST_F(ManifestEndToEndTest, MissingItemFailsInTheExecutePhaseAndRollsBack) {
  // The complete log is given for each case because it shows where the failure falls: every action
  // is prepared without complaint, and the missing item is noticed at its EXECUTE line. In the
  // first case "after" has PREPARE and FINISH lines but no EXECUTE line, as execution stops at the
  // failure. In the third, "kept" satisfies the add-if although the line before removes it, since
  // the condition is settled before the removal is executed.
  const struct {
    const char* name;
    std::string manifest;
    std::string log;
  } cases[] = {
      {"replacing a file", "remove \"kept\"\nadd \"bin/tool\"\nadd \"after\"\n",
       "PREPARE REMOVE kept\nPREPARE ADD bin/tool\nPREPARE ADD after\n"
       "EXECUTE REMOVE kept\nEXECUTE ADD bin/tool\n### execution failed\n"
       "FINISH REMOVE kept\nFINISH ADD bin/tool\nFINISH ADD after\n"
       "failed: 6\ncalling QuitProgressUI\n"},
      {"a new file in new directories", "remove \"kept\"\nadd \"new/deeper/file\"\n",
       "PREPARE REMOVE kept\nPREPARE ADD new/deeper/file\n"
       "EXECUTE REMOVE kept\nEXECUTE ADD new/deeper/file\n### execution failed\n"
       "FINISH REMOVE kept\nFINISH ADD new/deeper/file\n"
       "failed: 6\ncalling QuitProgressUI\n"},
      {"add-if whose test file exists", "remove \"kept\"\nadd-if \"kept\" \"bin/tool\"\n",
       "PREPARE REMOVE kept\nPREPARE ADD bin/tool\n"
       "EXECUTE REMOVE kept\nEXECUTE ADD bin/tool\n### execution failed\n"
       "FINISH REMOVE kept\nFINISH ADD bin/tool\n"
       "failed: 6\ncalling QuitProgressUI\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty installation, so that one case's leftovers cannot make the
    // next pass or fail.
    RemoveTree(install_.path());
    mkdir(install_.path().c_str(), 0700);
    WriteFile(In("kept"), "old");
    WriteFile(In("bin/tool"), "old tool", 0750);
    // "after" is the one item packed, so bin/tool and new/deeper/file are missing in their cases.
    // The status is 6 here, against 8 for an item that is present but cannot be decompressed.
    EXPECT_EQ(Apply(c.manifest, {{"after", "x"}}), "failed: 6\n");
    EXPECT_EQ(Log(), c.log);
    EXPECT_EQ(ReadFile(In("kept")), "old");
    EXPECT_EQ(ReadFile(In("bin/tool")), "old tool");
    EXPECT_EQ(FileMode(In("bin/tool")), 0750);
    EXPECT_EQ(ListFiles(install_.path()), (std::vector<std::string>{"bin/tool", "kept"}));
    EXPECT_FALSE(FileExists(In("new")));
    EXPECT_TRUE(Backups().empty());
  }
}

// What stands at a path that a line removes or replaces is backed up in the execute phase: a
// directory or a FIFO there fails that line with a reading error (6), without blocking, and the
// lines before it are rolled back.
TEST_F(ManifestEndToEndTest, NonRegularTargetFailsInTheExecutePhase) {
  // Covers remove and add, each over a directory and over a FIFO. The logs differ by action and
  // not by kind of target: a failed remove also reports "backup_create failed: 6", an add does
  // not.
  const struct {
    const char* name;
    const char* manifest;
    bool fifo;
    std::string log;
  } cases[] = {
      {"remove a directory", "remove \"kept\"\nremove \"target\"\n", false,
       "PREPARE REMOVE kept\nPREPARE REMOVE target\n"
       "EXECUTE REMOVE kept\nEXECUTE REMOVE target\ntarget is not a regular file\n"
       "backup_create failed: 6\n### execution failed\n"
       "FINISH REMOVE kept\nFINISH REMOVE target\nfailed: 6\ncalling QuitProgressUI\n"},
      {"add over a directory", "remove \"kept\"\nadd \"target\"\n", false,
       "PREPARE REMOVE kept\nPREPARE ADD target\n"
       "EXECUTE REMOVE kept\nEXECUTE ADD target\ntarget is not a regular file\n"
       "### execution failed\n"
       "FINISH REMOVE kept\nFINISH ADD target\nfailed: 6\ncalling QuitProgressUI\n"},
      {"remove a FIFO", "remove \"kept\"\nremove \"target\"\n", true,
       "PREPARE REMOVE kept\nPREPARE REMOVE target\n"
       "EXECUTE REMOVE kept\nEXECUTE REMOVE target\ntarget is not a regular file\n"
       "backup_create failed: 6\n### execution failed\n"
       "FINISH REMOVE kept\nFINISH REMOVE target\nfailed: 6\ncalling QuitProgressUI\n"},
      {"add over a FIFO", "remove \"kept\"\nadd \"target\"\n", true,
       "PREPARE REMOVE kept\nPREPARE ADD target\n"
       "EXECUTE REMOVE kept\nEXECUTE ADD target\ntarget is not a regular file\n"
       "### execution failed\n"
       "FINISH REMOVE kept\nFINISH ADD target\nfailed: 6\ncalling QuitProgressUI\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(install_.path());
    mkdir(install_.path().c_str(), 0700);
    WriteFile(In("kept"), "old");
    if (c.fifo) {
      ASSERT_EQ(mkfifo(In("target").c_str(), 0644), 0);
    } else {
      // Writing a file beneath "target" is what makes it a directory, and the file later shows
      // that the directory's content was left alone.
      WriteFile(In("target/inside"), "inside");
    }
    // "target" is packed even though the add must fail: a missing item would give the same status
    // 6, and the test could then pass for the wrong reason.
    EXPECT_EQ(Apply(c.manifest, {{"target", "new"}}), "failed: 6\n");
    EXPECT_EQ(Log(), c.log);
    EXPECT_EQ(ReadFile(In("kept")), "old");
    struct stat st;
    // lstat looks at the entry itself without opening it, so a FIFO with no writer cannot block
    // the test.
    ASSERT_EQ(lstat(In("target").c_str(), &st), 0);
    EXPECT_EQ(c.fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode), true);
    // ListFiles leaves the FIFO out, so its survival is shown by the lstat check above and not by
    // this list.
    const std::vector<std::string> files =
        c.fifo ? std::vector<std::string>{"kept"} : std::vector<std::string>{"kept", "target/inside"};
    EXPECT_EQ(ListFiles(install_.path()), files);
    EXPECT_TRUE(Backups().empty());
  }
}

TEST_F(ManifestEndToEndTest, RemoveInReadOnlyDirectoryFailsBeforeAnyChange) {
  WriteFile(In("added-first"), "old");
  WriteFile(In("locked/file"), "locked");
  // Deleting a file needs write permission on its directory, not on the file, so 0555 on "locked"
  // is what forbids the removal.
  chmod(In("locked").c_str(), 0555);
  OpenUpForOthers(install_.path());
  // The updater runs here under UnprivilegedPrefix(), because root would pass the permission check
  // regardless of mode bits. The installation, the update directory and added-first are therefore
  // opened to everyone, which leaves "locked" as the one obstacle.
  chmod(install_.path().c_str(), 0777);
  OpenUpForOthers(update_.path());
  chmod(update_.path().c_str(), 0777);
  chmod(In("added-first").c_str(), 0666);
  std::string status = Apply("add \"added-first\"\nremove \"locked/file\"\n",
                             {{"added-first", "new"}}, UnprivilegedPrefix());
  EXPECT_EQ(status, "failed: 7\n");
  // The add comes first in the manifest and could have succeeded by itself. Unchanged content
  // alone would also fit a rollback; the log check below places the failure in the prepare phase,
  // before any execution.
  EXPECT_EQ(ReadFile(In("added-first")), "old");
  EXPECT_EQ(ReadFile(In("locked/file")), "locked");
  EXPECT_NE(Log().find("PREPARE REMOVE locked/file\naccess failed: 13\n"), std::string::npos)
      << Log();
}

TEST_F(ManifestEndToEndTest, PathsOutsideTheInstallationAreRefused) {
  TempDir outside;
  WriteFile(outside / "victim", "precious");
  // "../<name>" from the installation reaches a sibling directory of the scratch tree.
  std::string sibling = outside.path().substr(outside.path().rfind('/') + 1);
  WriteFile(In("inside"), "inside");
  // Three ways out: a relative path that climbs, an absolute path, and a path that enters "sub"
  // and then climbs two levels, ending one above the installation. The add-if condition is true,
  // so its path cannot escape the check by being skipped. Each manifest opens with a valid
  // removal.
  const std::string manifests[] = {
      "remove \"inside\"\nremove \"../" + sibling + "/victim\"\n",
      "remove \"inside\"\nadd \"" + outside.path() + "/victim\"\n",
      "remove \"inside\"\nadd-if \"inside\" \"sub/../../" + sibling + "/victim\"\n",
  };
  for (const std::string& manifest : manifests) {
    SCOPED_TRACE(manifest);
    EXPECT_EQ(Apply(manifest, {{outside.path() + "/victim", "evil"}}), "failed: 5\n");
    EXPECT_EQ(ReadFile(outside / "victim"), "precious");
    EXPECT_EQ(ListFiles(outside.path()), std::vector<std::string>{"victim"});
    // "inside" is written once, before the loop, so it must survive all three runs: a refused path
    // also stops the valid removal ahead of it.
    EXPECT_EQ(ListFiles(install_.path()), std::vector<std::string>{"inside"});
  }
}

// "link" and "dir" lines: a symbolic link made, replacing a file or another link (never written
// through), a link removed, empty directories made. Followed by a failing line, all of it is
// undone: the links and the file are back as they were, the directories gone.
TEST_F(ManifestEndToEndTest, LinksAndEmptyDirectoriesApplyAndRollBack) {
  // In a link line the link's own path comes first and the text it holds second. That text need
  // not lead to anything: neither "../lib/tool-2" nor "somewhere else" exists. The last line names
  // a directory that is already there, which is accepted.
  const std::string manifest =
      "link \"lib/libfoo.so.1\" \"libfoo.so.1.2\"\n"
      "link \"bin/tool\" \"../lib/tool-2\"\n"
      "link \"new/dir/link\" \"somewhere else\"\n"
      "remove \"lib/old-link\"\n"
      "dir \"empty/deeper\"\n"
      "dir \"lib\"\n";
  auto link_target = [&](const std::string& path) {
    // readlink writes no terminating zero. The array is zeroed and its last byte withheld from the
    // call, so a target of up to 255 bytes ends properly. A path that is absent or not a link
    // makes readlink return -1, which gives an empty string.
    char target[256] = {};
    return readlink(In(path).c_str(), target, sizeof target - 1) > 0 ? std::string(target) : "";
  };
  // Both passes use the same layout and the same lines; the second just appends an add whose item
  // cannot be decompressed, so all the earlier lines have been executed when the rollback starts.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "rolled back" : "applied");
    RemoveTree(install_.path());
    mkdir(install_.path().c_str(), 0700);
    WriteFile(In("lib/libfoo.so.1.1"), "one\n");
    WriteFile(In("lib/libfoo.so.1.2"), "two\n");
    ASSERT_EQ(symlink("libfoo.so.1.1", In("lib/libfoo.so.1").c_str()), 0);
    ASSERT_EQ(symlink("libfoo.so.1.1", In("lib/old-link").c_str()), 0);
    WriteFile(In("bin/tool"), "a program\n", 0755);
    std::vector<PackageItem> items;
    std::string lines = manifest;
    if (fail) {
      lines += "add \"broken\"\n";
      items.push_back({"broken", "not bzip2", 0644, true});
    }
    EXPECT_EQ(Apply(lines, items), fail ? "failed: 8\n" : "succeeded\n") << Log();
    // Checked in both passes: lib/libfoo.so.1 pointed to this file at the start, so an updater
    // that opened the link for writing would have changed "one".
    EXPECT_EQ(ReadFile(In("lib/libfoo.so.1.1")), "one\n") << "written through a link";
    struct stat st;
    if (fail) {
      EXPECT_EQ(link_target("lib/libfoo.so.1"), "libfoo.so.1.1");
      EXPECT_EQ(link_target("lib/old-link"), "libfoo.so.1.1");
      // lstat does not follow links, so a symbolic link left at bin/tool after the rollback would
      // be seen as a link and fail the regular-file check.
      ASSERT_EQ(lstat(In("bin/tool").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(ReadFile(In("bin/tool")), "a program\n");
      EXPECT_FALSE(FileExists(In("new")));
      EXPECT_FALSE(FileExists(In("empty")));
    } else {
      EXPECT_EQ(link_target("lib/libfoo.so.1"), "libfoo.so.1.2");
      EXPECT_EQ(link_target("bin/tool"), "../lib/tool-2");
      EXPECT_EQ(link_target("new/dir/link"), "somewhere else");
      EXPECT_FALSE(FileExists(In("lib/old-link")));
      ASSERT_EQ(lstat(In("empty/deeper").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    EXPECT_TRUE(Backups().empty());
  }
}

// A path may not lead through a link that the same update makes: the link could point anywhere,
// and the updater would write there.
TEST_F(ManifestEndToEndTest, PathThroughALinkTheUpdateMakesIsRefused) {
  // A real, existing directory, so that a write through the link would succeed and show up in the
  // listing below.
  TempDir elsewhere;
  // Each kind of line that creates something is tried beneath "a": a file, a directory, and
  // another link one level further down.
  for (const std::string& second : {std::string("add \"a/evil\""), std::string("dir \"a/sub\""),
                                    std::string("link \"a/b/c\" \"x\"")}) {
    SCOPED_TRACE(second);
    EXPECT_EQ(Apply("link \"a\" \"" + elsewhere.path() + "\"\n" + second + "\n",
                    {{"a/evil", "evil\n"}}),
              "failed: 5\n");
    EXPECT_TRUE(ListFiles(elsewhere.path()).empty());
    // The link line is acceptable by itself, but the refusal covers the whole manifest, so not
    // even "a" may have been made. This also keeps the next case from starting with the link in
    // place.
    EXPECT_FALSE(FileExists(In("a")));
  }
}

}  // namespace
