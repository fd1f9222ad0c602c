// tov package and tov verify on small release trees, checked by applying packages with the real
// updater binary.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"
#include "tov_tool.h"
#include "tree_signature.h"

namespace {

using namespace testing_support;

// The example releases are only read. Tests that apply an update work on a copy made with
// CopyTree, so the trees stay the same for every test.
const std::string kExamples = EXAMPLES_DIR;

// Copies a tree with its permission bits.
void CopyTree(const std::string& from, const std::string& to) {
  // The target must not exist yet: cp would otherwise put the tree inside it, under its own name.
  // With -a symbolic links are copied as links, which the tests on links rely on.
  RunResult r = RunProgram({"/bin/cp", "-a", from, to});
  // ASSERT leaves only this function, not the test that called it, so the caller goes on after a
  // failed copy and reports further failures.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Applies the package in `update` to `install` with the real updater; returns update.status.
std::string ApplyWithUpdater(const std::string& update, const std::string& install) {
  RunResult r = RunUpdater(update, install);
  // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
  // void. The status is returned even then, for the caller to compare with "succeeded\n".
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return UpdateStatus(update);
}

// Gets the manifest by extracting that single item from the package into work/manifest. A second
// call with the same work directory replaces the file of the first, so the returned text is always
// that of the package just named.
std::string Manifest(const std::string& update_dir, const TempDir& work) {
  RunResult r = Tov({"extract", "-C", work / "manifest", update_dir + "/update.tov",
                     "update.manifest"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return ReadFile(work / "manifest/update.manifest");
}

TEST(TovPackageTest, ExampleReleasePackageTurnsOldIntoNew) {
  TempDir work;
  const std::string old_dir = kExamples + "/releases/1.0", new_dir = kExamples + "/releases/2.0";
  RunResult r = Tov({"package", old_dir, new_dir, work / "update"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "") << "quiet when not on a terminal";

  std::string manifest = Manifest(work / "update", work);
  EXPECT_NE(manifest.find("remove \"share/legacy.txt\"\n"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("patch \"lib/greetings.txt.ktdiff\" \"lib/greetings.txt\"\n"),
            std::string::npos) << manifest;
  EXPECT_NE(manifest.find("add \"share/new-feature.txt\"\n"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("add \"share/tools/cleanup.sh\"\n"), std::string::npos)
      << "a change of permission bits is carried by an add\n" << manifest;
  EXPECT_EQ(manifest.find("conf/settings"), std::string::npos) << "unchanged files stay out";

  // The update is applied to a copy of the old release, and the signature of the result is then
  // compared with that of the new release. This checks the package by its effect, while the
  // manifest lines above only check how it gets there.
  CopyTree(old_dir, work / "install");
  EXPECT_EQ(ApplyWithUpdater(work / "update", work / "install"), "succeeded\n");
  EXPECT_EQ(Sign(work / "install"), Sign(new_dir));

  // The same inputs give the same bytes.
  ASSERT_EQ(Tov({"package", "--no-proof", "-j", "1", old_dir, new_dir, work / "again"}).exit_code, 0);
  // The first package was proven and made with the default number of jobs, the second skipped the
  // proof and used one job. Neither the proof nor the order in which parallel jobs finish may show
  // in the bytes.
  EXPECT_TRUE(ReadFile(work / "again/update.tov") == ReadFile(work / "update/update.tov"));
}

// The codec of each item, by name, from tov list --json.
std::map<std::string, std::string> ItemCodecs(const std::string& archive) {
  std::map<std::string, std::string> codecs;
  RunResult r = Tov({"list", "--json", archive});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Group 1 is the item's name, group 2 the codec value with its quotes, group 3 the codec name
  // alone. Group 3 stays unmatched when the value is null. The name pattern stops at the first
  // double quote, which is enough for the names in these tests.
  const std::regex entry("\"name\": \"([^\"]*)\", \"size\": [0-9]+, \"codec\": (\"([a-z0-9]+)\"|null)");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), entry), end; it != end; ++it) {
    // An unmatched group 3 becomes the text "null". This differs from "stored", which the listing
    // reports as a codec of its own.
    codecs[(*it)[1]] = (*it)[3].matched ? (*it)[3].str() : "null";
  }
  return codecs;
}

// Every codec: the package of the example releases, applied by the real updater, gives the new
// tree exactly; its items are all in the codec asked for; the same inputs give the same bytes,
// however many files are made at once.
TEST(TovPackageTest, EveryCodecTurnsOldIntoNewWithTheRealUpdater) {
  const std::string old_dir = kExamples + "/releases/1.0", new_dir = kExamples + "/releases/2.0";
  for (const char* codec : {"bzip2", "xz", "zstd", "smallest"}) {
    SCOPED_TRACE(codec);
    // Declared inside the loop so that each codec starts with empty update, install and again
    // directories; CopyTree in particular needs a target that does not exist.
    TempDir work;
    RunResult r = Tov({"package", "--codec", codec, old_dir, new_dir, work / "update"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::map<std::string, std::string> codecs = ItemCodecs(work / "update/update.tov");
    // An empty map would let the loop below pass without checking anything. The example package
    // has at least the manifest, the patches for bin/greeter and lib/greetings.txt, and the added
    // files new-feature.txt and cleanup.sh, which makes five.
    ASSERT_GE(codecs.size(), 5u);
    for (const auto& [name, item_codec] : codecs) {
      // Under "smallest" the choice may differ from item to item, so all that can be required here
      // is a codec that the listing recognises.
      if (std::string(codec) == "smallest") {
        EXPECT_NE(item_codec, "null") << name;
      } else if (std::string(codec) == "zstd" && item_codec == "stored") {
        // A KTDIFZ patch, which is stored as it stands.
        EXPECT_EQ(name.substr(name.size() - 7), ".ktdiff") << name;
      } else {
        EXPECT_EQ(item_codec, codec) << name;
      }
    }
    CopyTree(old_dir, work / "install");
    EXPECT_EQ(ApplyWithUpdater(work / "update", work / "install"), "succeeded\n")
        << ReadFile(work / "update/update.log");
    EXPECT_EQ(Sign(work / "install"), Sign(new_dir));

    ASSERT_EQ(Tov({"package", "--no-proof", "--codec", codec, "-j", "1", old_dir, new_dir,
                   work / "again"})
                  .exit_code,
              0);
    EXPECT_TRUE(ReadFile(work / "again/update.tov") == ReadFile(work / "update/update.tov"))
        << "two runs gave different packages";
  }
  // The codec name is checked along with the rest of the command line, so the result is the usage
  // exit code 2 and not a failure to write to a directory that does not exist.
  RunResult r = Tov({"package", "--codec", "gzip", old_dir, new_dir, "/nonexistent/out"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("unknown codec: gzip"), std::string::npos) << r.err;
}

// --codec smallest keeps per item the smallest codec, so one package mixes them: zstd's framing
// is the lightest for a few bytes, xz compresses long text best. The mixed package applies.
TEST(TovPackageTest, SmallestMixesCodecsInOnePackage) {
  TempDir work;
  std::string text;
  // Lines of about 45 bytes reach the 400000 in some 9000 rounds, so i * 7919 stays near 70
  // million, well within an int. The numbers vary but are the same in every run: i = 1 gives entry
  // 7919, and i = 13 gives 102947 % 100003 = 2944 with flags 0. A fixed text keeps the winning
  // codec fixed as well.
  for (int i = 0; text.size() < 400000; ++i) {
    text += "entry " + std::to_string(i * 7919 % 100003) + " of the table, value " +
            std::to_string(i % 977) + ", flags " + std::to_string(i % 13) + "\n";
  }
  WriteFile(work / "old/keep", "same");
  WriteFile(work / "new/keep", "same");
  WriteFile(work / "new/tiny", "a few bytes\n");
  WriteFile(work / "new/table.txt", text);
  // Random bytes do not compress, so for this file the codecs differ only in what they add around
  // the data.
  WriteFile(work / "new/random.bin", RandomBytes(20000, 3));
  RunResult r = Tov({"package", "--codec", "smallest", work / "old", work / "new",
                     work / "update"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The three added files are stored under their own names, so they can be looked up here
  // directly. at() throws if one is missing, which fails the test instead of comparing with an
  // empty codec.
  const std::map<std::string, std::string> codecs = ItemCodecs(work / "update/update.tov");
  EXPECT_EQ(codecs.at("tiny"), "zstd");
  EXPECT_EQ(codecs.at("table.txt"), "xz");
  // Each item is no larger than the same file in any single codec.
  for (const char* codec : {"bzip2", "xz", "zstd"}) {
    // Builds one archive per codec from the same three files, named after the codec, as the
    // yardstick for the mixed package.
    ASSERT_EQ(Tov({"create", "--codec", codec, "-C", work / "new", work / codec, "table.txt",
                   "tiny", "random.bin"})
                  .exit_code,
              0);
  }
  RunResult list = Tov({"list", "--json", work / "update/update.tov"});
  for (const char* name : {"table.txt", "tiny", "random.bin"}) {
    // The quotes around the name tie the match to that one item, and group 1 is its size. The same
    // expression is used on the mixed package and on the archives of a single codec.
    const std::regex size_of(std::string("\"name\": \"") + name + "\", \"size\": ([0-9]+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(list.out, m, size_of)) << list.out;
    const long smallest = std::stol(m[1]);
    for (const char* codec : {"bzip2", "xz", "zstd"}) {
      // Kept in a variable because the match results point into the searched string, which has to
      // live as long as they are used.
      RunResult single = Tov({"list", "--json", work / codec});
      std::smatch n;
      ASSERT_TRUE(std::regex_search(single.out, n, size_of)) << single.out;
      // Equality is allowed, since the codec that was chosen for the package gives the same size
      // in its own archive.
      EXPECT_LE(smallest, std::stol(n[1])) << name << " in " << codec;
    }
  }
  CopyTree(work / "old", work / "install");
  EXPECT_EQ(ApplyWithUpdater(work / "update", work / "install"), "succeeded\n");
  EXPECT_EQ(Sign(work / "install"), Sign(work / "new"));
}

TEST(TovPackageTest, FullPackageDoesNotDependOnOldContents) {
  TempDir work;
  const std::string old_dir = kExamples + "/releases/1.0", new_dir = kExamples + "/releases/2.0";
  RunResult r = Tov({"package", "--full", old_dir, new_dir, work / "update"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Manifest(work / "update", work).find("patch "), std::string::npos);

  CopyTree(old_dir, work / "install");
  // A patch would be refused here, because it fits only the exact old content. The full package
  // carries the whole file, so the damage is simply overwritten and the install still ends up
  // equal to the new release.
  WriteFile(work / "install/lib/greetings.txt", "locally damaged");
  EXPECT_EQ(ApplyWithUpdater(work / "update", work / "install"), "succeeded\n");
  EXPECT_EQ(Sign(work / "install"), Sign(new_dir));
}

TEST(TovPackageTest, PatchesOnlyWhereAPatchIsSmaller) {
  TempDir work;
  const std::string big = RandomBytes(200000, 21);
  std::string edited = big;
  // Five bytes replace five, so nothing moves and the two files differ in a single short run out
  // of 200000 bytes.
  edited.replace(1000, 5, "EDIT!");
  WriteFile(work / "old/small-edit.bin", big);
  WriteFile(work / "new/small-edit.bin", edited);
  WriteFile(work / "old/archive.gz", RandomBytes(50000, 1));  // compressed data: nothing in common
  WriteFile(work / "new/archive.gz", RandomBytes(50000, 2));
  ASSERT_EQ(Tov({"package", work / "old", work / "new", work / "update"}).exit_code, 0);
  std::string manifest = Manifest(work / "update", work);
  EXPECT_NE(manifest.find("patch \"small-edit.bin.ktdiff\" \"small-edit.bin\"\n"), std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("add \"archive.gz\"\n"), std::string::npos) << manifest;
  // archive.gz has to travel whole, and its 50000 random bytes do not shrink. That leaves 8000
  // bytes for the patch, the manifest and the archive's own structure; a whole copy of
  // small-edit.bin, 200000 bytes, would go far beyond the limit.
  EXPECT_LT(ReadFile(work / "update/update.tov").size(), 50000u + 8000u);
}

// Copies of one changed program (the same old and new content at several paths) are diffed
// once and share a single patch item.
TEST(TovPackageTest, CopiesOfAChangedFileShareOnePatchItem) {
  TempDir work;
  const std::string old_data = RandomBytes(300000, 4);
  std::string new_data = old_data;
  new_data.replace(5000, 3, "new");
  for (const char* path : {"bin/tool", "libexec/tool", "other"}) {
    // Compared as a std::string so that the characters are compared and not the pointers. The
    // extra "!" makes this third file differ from the two copies in both its old and its new
    // content, so it needs a patch of its own.
    const bool other = path == std::string("other");
    WriteFile(work / ("old/" + std::string(path)), other ? old_data + "!" : old_data);
    WriteFile(work / ("new/" + std::string(path)), other ? new_data + "!" : new_data);
  }
  ASSERT_EQ(Tov({"package", work / "old", work / "new", work / "update"}).exit_code, 0);
  // The full text is compared, which also fixes the order of the lines by path. The shared item is
  // named after the first path that uses it, bin/tool, and the line for libexec/tool refers to
  // that same item.
  EXPECT_EQ(Manifest(work / "update", work),
            "# update package written by tov package\n"
            "patch \"bin/tool.ktdiff\" \"bin/tool\"\n"
            "patch \"bin/tool.ktdiff\" \"libexec/tool\"\n"
            "patch \"other.ktdiff\" \"other\"\n");
  // The manifest alone would not reveal a second, unused copy of the patch, so the item list is
  // searched as well.
  RunResult r = Tov({"list", work / "update/update.tov"});
  EXPECT_EQ(r.out.find("libexec/tool"), std::string::npos) << r.out;
}

// A patch item is named after its file, and never takes the name of another item: here "a"
// is patched while a changed "a.ktdiff" is added whole (its new content shares nothing).
TEST(TovPackageTest, PatchItemsNeverTakeAFilesName) {
  TempDir work;
  const std::string big = RandomBytes(200000, 31);
  std::string edited = big;
  edited.replace(7000, 4, "EDIT");
  WriteFile(work / "old/a", big);
  WriteFile(work / "new/a", edited);
  // Two unrelated random contents, so a patch would save nothing and the file is added whole. Its
  // item is then called a.ktdiff, the very name that the patch for "a" would normally take.
  WriteFile(work / "old/a.ktdiff", RandomBytes(30000, 32));
  WriteFile(work / "new/a.ktdiff", RandomBytes(30000, 33));
  RunResult r = Tov({"package", work / "old", work / "new", work / "update"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The patch gives way and gets a "~" at the end of its name, while the added file keeps its own.
  // If both shared one name, an updater looking up a.ktdiff could be given the patch where it
  // needs the file, or the reverse.
  EXPECT_EQ(Manifest(work / "update", work),
            "# update package written by tov package\n"
            "patch \"a.ktdiff~\" \"a\"\n"
            "add \"a.ktdiff\"\n");
  CopyTree(work / "old", work / "install");
  EXPECT_EQ(ApplyWithUpdater(work / "update", work / "install"), "succeeded\n");
  EXPECT_TRUE(ReadFile(work / "install/a") == edited);
  EXPECT_TRUE(ReadFile(work / "install/a.ktdiff") == ReadFile(work / "new/a.ktdiff"));
}

// A package replaces the one in OUT_DIR only once proven: a failed proof leaves OUT_DIR as it
// was, and a new package takes the old one's signature away with it.
TEST(TovPackageTest, APackageTakesItsPlaceOnlyOnceProven) {
  TempDir work;
  WriteFile(work / "old/file", "one\n");
  WriteFile(work / "new/file", "two\n");
  // Neither file is a real package or signature. They only need contents that can be recognised,
  // to show afterwards whether they were touched.
  WriteFile(work / "update/update.tov", "the package before");
  WriteFile(work / "update/update.tov.minisig", "its signature");

  // The proof needs a scratch directory under $TMPDIR: without one it fails.
  RunOptions options;
  for (char** e = environ; *e; ++e) options.env.push_back(*e);
  // This directory is never created, so the new package can be built but not proven.
  options.env.push_back("TMPDIR=" + work / "missing");
  options.timeout_seconds = 300;
  // The options apply to this one run. The later call through Tov does not get them, so its proof
  // can find a scratch directory and succeed.
  RunResult r = RunProgram({TOV_BINARY, "package", work / "old", work / "new", work / "update"},
                           options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no package written"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(work / "update/update.tov"), "the package before");
  EXPECT_EQ(ReadFile(work / "update/update.tov.minisig"), "its signature");
  EXPECT_EQ(Leftovers(work / "update", work / "old"), std::vector<std::string>{})
      << "nothing but the old package and its signature";

  // The same command now succeeds and replaces the package. The signature beside it was made for
  // the earlier bytes and would not match the new ones, so it is removed and the removal is
  // reported.
  r = Tov({"package", work / "old", work / "new", work / "update"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("removed " + work / "update/update.tov.minisig"), std::string::npos)
      << r.err;
  EXPECT_FALSE(FileExists(work / "update/update.tov.minisig"));
  // The file is added and not patched: it has 4 bytes, while the header of a patch alone is longer
  // than that.
  EXPECT_NE(Manifest(work / "update", work).find("add \"file\""), std::string::npos);
}

// What the format cannot carry is refused, naming the path; nothing is written.
TEST(TovPackageTest, RefusesWhatTheFormatCannotCarry) {
  const struct {
    const char* name;
    // Puts the one offending entry into the new tree. The lambdas capture nothing, so they convert
    // to plain function pointers; an ASSERT in one of them leaves only the lambda.
    void (*setup)(const TempDir&);
    const char* message;
  } cases[] = {
      {"new FIFO", [](const TempDir& w) { ASSERT_EQ(mkfifo((w / "new/pipe").c_str(), 0644), 0); },
       "pipe: a special file is new or changed"},
      {"line break in a link's target",
       [](const TempDir& w) { ASSERT_EQ(symlink("two\nlines", (w / "new/link").c_str()), 0); },
       "link: the link's target cannot be written in a manifest line"},
      {"file named like the manifest",
       [](const TempDir& w) { WriteFile(w / "new/update.manifest", "x"); },
       "update.manifest: a file at the top"},
      {"quote in a name", [](const TempDir& w) { WriteFile(w / "new/say \"hi\"", "x"); },
       "say \"hi\": the path holds a double quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    WriteFile(work / "old/common", "same");
    // Writing the common file also creates the new directory, which mkfifo and symlink in the
    // setups need, as they create no parents. Being the same in both trees, it adds nothing to the
    // package, so the refusal comes from the setup alone.
    WriteFile(work / "new/common", "same");
    c.setup(work);
    RunResult r = Tov({"package", work / "old", work / "new", work / "update"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no package written"), std::string::npos) << r.err;
    // The refusal concerns the package as a whole: one entry that cannot be carried is enough to
    // leave no update.tov at all.
    EXPECT_FALSE(FileExists(work / "update/update.tov"));
  }
}

// Symbolic links (new, retargeted, replacing a file or a directory, replaced by a file, gone),
// empty directories and directories that become files are carried, and the updater gives exactly
// the new tree: links as links.
TEST(TovPackageTest, LinksAndEmptyDirectoriesArePackaged) {
  TempDir work;
  WriteFile(work / "old/lib/libfoo.so.1.1", "one");
  ASSERT_EQ(symlink("libfoo.so.1.1", (work / "old/lib/libfoo.so.1").c_str()), 0);
  ASSERT_EQ(symlink("libfoo.so.1.1", (work / "old/lib/libfoo.so").c_str()), 0);
  // Like several links here, this one points to nothing. Packaging has to read the link itself,
  // because following it would fail.
  ASSERT_EQ(symlink("nowhere", (work / "old/gone-link").c_str()), 0);
  WriteFile(work / "old/becomes-link", "a file");
  ASSERT_EQ(symlink("x", (work / "old/becomes-file").c_str()), 0);
  WriteFile(work / "old/becomes-dir", "a file");
  // In the new tree a link takes the place of this directory, so the file inside has to go before
  // the directory can be replaced.
  WriteFile(work / "old/dir-becomes-link/inner", "x");
  WriteFile(work / "old/dir-becomes-file/deeper/inner", "x");
  WriteFile(work / "new/lib/libfoo.so.1.2", "two");
  ASSERT_EQ(symlink("elsewhere", (work / "new/dir-becomes-link").c_str()), 0);
  WriteFile(work / "new/dir-becomes-file", "now a file");
  ASSERT_EQ(symlink("libfoo.so.1.2", (work / "new/lib/libfoo.so.1").c_str()), 0);
  // The link's text is the same as before, though the file it names is gone from the new tree. A
  // link counts as unchanged by its text, not by what it leads to.
  ASSERT_EQ(symlink("libfoo.so.1.1", (work / "new/lib/libfoo.so").c_str()), 0);  // unchanged
  ASSERT_EQ(symlink("lib/libfoo.so.1", (work / "new/becomes-link").c_str()), 0);
  WriteFile(work / "new/becomes-file", "now a file");
  // A file in the old tree and an empty directory in the new one: the manifest needs a remove line
  // to clear the name and a dir line to create it again.
  ASSERT_EQ(mkdir((work / "new/becomes-dir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((work / "new/empty").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((work / "new/empty/deeper").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../lib", (work / "new/links/to-lib").c_str()), -1);  // no parent yet
  ASSERT_EQ(mkdir((work / "new/links").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../lib", (work / "new/links/to-lib").c_str()), 0);
  RunResult r = Tov({"package", work / "old", work / "new", work / "update"});
  ASSERT_EQ(r.exit_code, 0) << r.err;  // proven against a copy of the old tree
  const std::string manifest = Manifest(work / "update", work);
  // Only the presence of each line is checked here; a wrong order would show when the updater
  // applies the package. The forms ending in "-over" stand where the old tree has a directory at
  // that path, as for dir-becomes-link, while replacing a link or a file uses the plain forms.
  for (const char* line : {"link \"lib/libfoo.so.1\" \"libfoo.so.1.2\"\n",
                           "link \"becomes-link\" \"lib/libfoo.so.1\"\n",
                           "remove \"gone-link\"\n", "add \"becomes-file\"\n",
                           "remove \"becomes-dir\"\n", "dir \"becomes-dir\"\n",
                           "dir \"empty/deeper\"\n", "link \"links/to-lib\" \"../lib\"\n",
                           "remove \"dir-becomes-link/inner\"\n",
                           "link-over \"dir-becomes-link\" \"elsewhere\"\n",
                           "remove \"dir-becomes-file/deeper/inner\"\n",
                           "remove-over \"dir-becomes-file/deeper\"\n",
                           "add-over \"dir-becomes-file\"\n"}) {
    EXPECT_NE(manifest.find(line), std::string::npos) << line << "in:\n" << manifest;
  }
  // The closing quote in the pattern matters: without it the search would also find
  // lib/libfoo.so.1, which does have a line.
  EXPECT_EQ(manifest.find("lib/libfoo.so\""), std::string::npos) << "an unchanged link is left";
  CopyTree(work / "old", work / "install");
  EXPECT_EQ(ApplyWithUpdater(work / "update", work / "install"), "succeeded\n");
  // --no-dereference compares links by their text, so dangling ones cause no error and a link
  // replaced by a copy of its target is noticed. A directory missing on one side is reported even
  // when it is empty.
  RunResult diff = RunProgram({"/usr/bin/diff", "-r", "--no-dereference", work / "new",
                               work / "install"});
  EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;
}

// A directory that the new tree no longer has is removed once it holds nothing, the deepest first;
// one that holds a file that no release had (a user's own) stays, with that file.
TEST(TovPackageTest, VanishedDirectoryIsRemovedUnlessItHoldsAUsersFile) {
  TempDir work;
  WriteFile(work / "old/plugins/a.so", "a");
  WriteFile(work / "old/plugins/more/b.so", "b");
  WriteFile(work / "old/keep", "k");
  WriteFile(work / "new/keep", "k");
  RunResult r = Tov({"package", work / "old", work / "new", work / "update"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  const std::string manifest = Manifest(work / "update", work);
  const size_t inner = manifest.find("remove-over \"plugins/more\"\n");
  const size_t outer = manifest.find("remove-over \"plugins\"\n");
  ASSERT_NE(inner, std::string::npos) << manifest;
  ASSERT_NE(outer, std::string::npos) << manifest;
  // In the other order plugins would still contain more when its turn came, and so could not be
  // removed as an empty directory.
  EXPECT_LT(inner, outer) << manifest;
  CopyTree(work / "old", work / "install");
  EXPECT_EQ(ApplyWithUpdater(work / "update", work / "install"), "succeeded\n");
  EXPECT_EQ(ListFiles(work / "install"), std::vector<std::string>{"keep"});
  // ListFiles names files and not the directories above them, as the second half of this test
  // shows, so a directory left behind empty has to be looked for separately.
  EXPECT_FALSE(FileExists(work / "install/plugins"));

  CopyTree(work / "old", work / "install2");
  WriteFile(work / "install2/plugins/more/mine.so", "the user's own");
  // A directory that still holds something is no failure: the status is the same as for a clean
  // removal. The released files a.so and b.so are gone, and only the user's file keeps its two
  // directories in place.
  EXPECT_EQ(ApplyWithUpdater(work / "update", work / "install2"), "succeeded\n");
  EXPECT_EQ(ListFiles(work / "install2"),
            (std::vector<std::string>{"keep", "plugins/more/mine.so"}));
}

// A file whose name changes only in its version between the releases (in its own name or in a
// directory's) is patched from its old name, which is removed after it; files whose names differ
// otherwise, or whose contents share nothing, are added whole. The package is byte for byte the
// same each time; a full package, or --no-patch-from, adds every new file.
TEST(TovPackageTest, RenamedFilesArePatchedFromTheirOldNames) {
  TempDir work;
  const std::string lib = RandomBytes(200000, 41);
  std::string lib_new = lib;
  // Six bytes replace six, so the library keeps its length and a patch against the old name stays
  // small.
  lib_new.replace(3000, 6, "v1.2.4");
  const std::string tool = RandomBytes(120000, 42);
  // The tool grows by 9 bytes and has two changed inside, so its patch has to cover a change of
  // length as well as an edit.
  std::string tool_new = tool + "more code";
  tool_new.replace(500, 2, "12");
  WriteFile(work / "old/lib/libfoo.so.1.2.3", lib, 0755);
  WriteFile(work / "new/lib/libfoo.so.1.2.4", lib_new, 0755);
  WriteFile(work / "old/gcc/x86_64/11/cc1", tool, 0755);
  WriteFile(work / "new/gcc/x86_64/12/cc1", tool_new, 0700);  // other bits: the item's
  // The same stem, but contents that share nothing: added whole.
  WriteFile(work / "old/data/table-1.dat", RandomBytes(60000, 43));
  WriteFile(work / "new/data/table-2.dat", RandomBytes(60000, 44));
  // The same content under another stem: not a rename.
  WriteFile(work / "old/lib/libbar.so.1", RandomBytes(50000, 45));
  WriteFile(work / "new/lib/libbaz.so.1", ReadFile(work / "old/lib/libbar.so.1"));

  RunResult r = Tov({"package", work / "old", work / "new", work / "update"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The patch-from lines come first, while the old files they read still exist. The removals
  // follow in descending order of path, which puts gcc/x86_64/11/cc1 before the directory 11 that
  // contained it. The directories lib, data and gcc/x86_64 have no removal line, since the new
  // tree still uses them.
  EXPECT_EQ(Manifest(work / "update", work),
            "# update package written by tov package\n"
            "patch-from \"gcc/x86_64/12/cc1.ktdiff\" \"gcc/x86_64/11/cc1\" \"gcc/x86_64/12/cc1\"\n"
            "patch-from \"lib/libfoo.so.1.2.4.ktdiff\" \"lib/libfoo.so.1.2.3\" "
            "\"lib/libfoo.so.1.2.4\"\n"
            "remove \"lib/libfoo.so.1.2.3\"\n"
            "remove \"lib/libbar.so.1\"\n"
            "remove \"gcc/x86_64/11/cc1\"\n"
            "remove-over \"gcc/x86_64/11\"\n"
            "remove \"data/table-1.dat\"\n"
            "add \"data/table-2.dat\"\n"
            "add \"lib/libbaz.so.1\"\n");
  const std::string package = ReadFile(work / "update/update.tov");
  // table-2.dat and libbaz.so.1 travel whole, 60000 + 50000 random bytes, which leaves 10000 for
  // two patches, the manifest and the archive's structure. Sending the library and the tool whole
  // would add more than 320000 bytes.
  EXPECT_LT(package.size(), 60000u + 50000u + 10000u) << "the renamed files travel as patches";
  CopyTree(work / "old", work / "install");
  EXPECT_EQ(ApplyWithUpdater(work / "update", work / "install"), "succeeded\n");
  EXPECT_EQ(Sign(work / "install"), Sign(work / "new"));
  // The bits come from the package item and not from the old file, which had 0755. The patch
  // command of tov differs in this: it takes the bits of the old file.
  EXPECT_EQ(FileMode(work / "install/gcc/x86_64/12/cc1"), 0700);
  // The old tree itself can be used here, because the update was applied to a copy of it.
  RunResult verify = Tov({"verify", work / "update", work / "old"});
  EXPECT_EQ(verify.exit_code, 0) << verify.out;

  ASSERT_EQ(Tov({"package", work / "old", work / "new", work / "again"}).exit_code, 0);
  EXPECT_TRUE(ReadFile(work / "again/update.tov") == package) << "reproducible";

  for (const char* option : {"--full", "--no-patch-from"}) {
    SCOPED_TRACE(option);
    // The option becomes part of the directory names, such as update--full, so the two rounds
    // neither meet each other nor the package made above.
    const std::string out = work / ("update" + std::string(option));
    r = Tov({"package", option, work / "old", work / "new", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string manifest = Manifest(out, work);
    EXPECT_EQ(manifest.find("patch-from"), std::string::npos) << manifest;
    // The line's command is left open; together with the check above, the new name has to be
    // present by some means other than patch-from.
    EXPECT_NE(manifest.find("\"lib/libfoo.so.1.2.4\""), std::string::npos) << manifest;
    CopyTree(work / "old", work / ("install" + std::string(option)));
    EXPECT_EQ(ApplyWithUpdater(out, work / ("install" + std::string(option))), "succeeded\n");
    // Leaving out the rename patches changes the size of the package, not its effect: the install
    // has to equal the same new tree.
    EXPECT_EQ(Sign(work / ("install" + std::string(option))), Sign(work / "new"));
  }
}

TEST(TovVerifyTest, ReportsEachLineAndChangesNothing) {
  TempDir work;
  const std::string old_dir = kExamples + "/releases/1.0", new_dir = kExamples + "/releases/2.0";
  ASSERT_EQ(Tov({"package", old_dir, new_dir, work / "update"}).exit_code, 0);
  CopyTree(old_dir, work / "install");
  TreeSignature before = Sign(work / "install");

  RunResult r = Tov({"verify", work / "update", work / "install"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("ok    line 4: patch \"lib/greetings.txt.ktdiff\" \"lib/greetings.txt\"\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0 failure(s): the update would apply"), std::string::npos) << r.out;
  EXPECT_EQ(Sign(work / "install"), before) << "verify changed the installation";

  // A locally changed file to patch, and one that is gone.
  WriteFile(work / "install/lib/greetings.txt", ReadFile(old_dir + "/lib/greetings.txt") + "x");
  ASSERT_EQ(unlink((work / "install/bin/greeter").c_str()), 0);
  // The signature is taken again because the test itself has just changed the install; the
  // comparison below must show only what verify does.
  before = Sign(work / "install");
  // This time the path of the package file is given instead of its directory; verify accepts both.
  r = Tov({"verify", work / "update/update.tov", work / "install"});
  EXPECT_EQ(r.exit_code, 1);
  // The appended "x" makes the file one byte longer than the patch expects. The pattern stops at
  // "has", so the details that follow in the message are not fixed by this test.
  EXPECT_NE(r.out.find("FAIL  line 4: patch \"lib/greetings.txt.ktdiff\" \"lib/greetings.txt\": "
                       "corrupt data: wrong size or magic, bad patch data, failed decompression "
                       "(LoadSourceFile failed; the file to patch has"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FAIL  line 3: patch \"bin/greeter.ktdiff\" \"bin/greeter\": a file, the "
                       "package or one of its items is missing or unreadable (opening the file to "
                       "patch failed: No such file or directory)"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 failure(s): the update would fail"), std::string::npos) << r.out;
  EXPECT_EQ(Sign(work / "install"), before) << "verify changed the installation";
  // Unlike a real run of the updater, which leaves an update.status, verify puts nothing beside
  // the package.
  EXPECT_EQ(ListFiles(work / "update"), std::vector<std::string>{"update.tov"});
}

TEST(TovVerifyTest, CatchesBrokenPackages) {
  TempDir work;
  // One install serves all the cases, which works because verify changes nothing in it.
  WriteFile(work / "install/present", "data");
  WriteFile(work / "install/dir/inside", "data");
  const struct {
    const char* name;
    // A plain remove or add refuses a path that is a directory. The inert case passes although the
    // package has no item "new": the path in its condition is absent from the install, so the item
    // is never needed.
    std::string manifest;
    // An item whose last field is true is stored uncompressed, which is how "not bzip2" becomes an
    // item that cannot be decompressed. The other items are packed normally, so their faults lie
    // in the content.
    std::vector<PackageItem> items;
    // The start of the text also decides the exit code that the loop expects: 0 for a line
    // beginning with "ok", otherwise 1.
    const char* expected;
  } cases[] = {
      {"missing item", "add \"new\"\n", {},
       "FAIL  line 1: add \"new\": a file, the package or one of its items is missing or "
       "unreadable (the package has no item new)"},
      {"corrupt item", "add \"new\"\n", {{"new", "not bzip2", 0644, true}},
       "FAIL  line 1: add \"new\": corrupt data: wrong size or magic, bad patch data, failed "
       "decompression (the package's item new does not decompress)"},
      {"bad patch", "patch \"p\" \"present\"\n",
       {{"p", "KTDIFF11 and more bytes than a header needs to hold."}},
       "FAIL  line 1: patch \"p\" \"present\": corrupt data: wrong size or magic, bad patch "
       "data, failed decompression (the item p is not a KTDIFF10 patch)"},
      {"patch shorter than its header", "patch \"p\" \"present\"\n", {{"p", "KTDIFF10 too short"}},
       "FAIL  line 1: patch \"p\" \"present\": a file, the package or one of its items is "
       "missing or unreadable (the item p is shorter than a KTDIFF10 header)"},
      // Comment lines count: the bad line is the fourth.
      {"syntax", "# one\n# two\nadd \"new\"\nAdd \"x\"\n", {{"new", "n"}},
       "FAIL  line 4: Add \"x\": the manifest is malformed"},
      {"directory to remove", "remove \"dir\"\n", {},
       "FAIL  line 1: remove \"dir\": a file, the package or one of its items is missing or "
       "unreadable (dir is not a regular file)"},
      {"directory to replace", "add \"dir\"\n", {{"dir", "x"}},
       "FAIL  line 1: add \"dir\": a file, the package or one of its items is missing or "
       "unreadable (dir is not a regular file)"},
      {"inert add-if", "add-if \"absent\" \"new\"\n", {},
       "ok    line 1: add-if \"absent\" \"new\": inert"},
      {"parent is a file", "add \"present/below\"\n", {{"present/below", "x"}},
       "FAIL  line 1: add \"present/below\": a file or directory cannot be created, written or "
       "removed (present is not a directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that no package or other file of the case before can
    // influence the result.
    TempDir update;
    WritePackage(update.path(), c.manifest, c.items);
    RunResult r = Tov({"verify", update.path(), work / "install"});
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    EXPECT_EQ(r.exit_code, std::string(c.expected).rfind("ok", 0) == 0 ? 0 : 1) << r.out;
  }
}

}  // namespace
