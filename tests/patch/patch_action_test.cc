// The "patch" and "patch-if" actions: in-process for the numbered patch files, end to end
// through the real updater binary for everything an installation sees.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "archive/update_archive.h"
#include "common/status.h"
#include "ktdiff_test_util.h"
#include "manifest/journal.h"
#include "patch/patch_action.h"
#include "patch/patch_format.h"
#include "run/log.h"
#include "run/shared_state.h"
#include "test_support.h"
#include "tools/diff/zstd_diff.h"

namespace {

using namespace testing_support;

struct Triple {
  uint32_t add, copy;
  int32_t seek;
};

// Builds a KTDIFF10 patch from its parts; the header's source fields describe `source`.
std::string MakePatch(const std::string& source, const std::vector<Triple>& triples,
                      const std::string& diff, const std::string& extra) {
  std::string control;
  for (const Triple& t : triples) control += ktdiff_test::Triples({{t.add, t.copy, t.seek}});
  return ktdiff_test::BuildPatch(source, control, diff, extra);
}

// A patch that keeps the first `keep` bytes of `source` (through zero diff bytes) and then
// appends `tail` from the extra block.
std::string KeepAndAppend(const std::string& source, size_t keep, const std::string& tail) {
  return MakePatch(source, {{static_cast<uint32_t>(keep), static_cast<uint32_t>(tail.size()), 0}},
                   std::string(keep, '\0'), tail);
}

class PatchEndToEndTest : public ::testing::Test {
 protected:
  std::string Apply(const std::string& manifest, const std::vector<PackageItem>& items) {
    WritePackage(update_.path(), manifest, items);
    RunUpdater(update_.path(), install_.path());
    return UpdateStatus(update_.path());
  }
  std::string In(const std::string& p) { return install_ / p; }
  std::string Log() { return ReadFile(update_ / "update.log"); }
  TempDir update_, install_;
};

TEST_F(PatchEndToEndTest, PatchedFileKeepsItsPermissionBits) {
  const std::string old_text = "version 1 of the program";
  WriteFile(In("bin/app"), old_text, 0750);
  EXPECT_EQ(Apply("patch \"p0\" \"bin/app\"\n", {{"p0", KeepAndAppend(old_text, 10, "2!")}}),
            "succeeded\n");
  EXPECT_EQ(ReadFile(In("bin/app")), "version 1 2!");
  EXPECT_EQ(FileMode(In("bin/app")), 0750 & ~static_cast<int>(CurrentUmask()));
  EXPECT_EQ(ListFiles(install_.path()), std::vector<std::string>{"bin/app"});
  EXPECT_TRUE(Leftovers(update_.path(), install_.path()).empty());
  EXPECT_EQ(Log(),
            "PREPARE PATCH bin/app\nEXECUTE PATCH bin/app\nFINISH PATCH bin/app\n"
            "succeeded\ncalling QuitProgressUI\n");
}

TEST_F(PatchEndToEndTest, ChecksumMismatchChangesNothing) {
  WriteFile(In("a"), "aaaa");
  WriteFile(In("b"), "bbbb");
  std::string patch = KeepAndAppend("bbbX", 4, "");  // same size, other content
  EXPECT_EQ(Apply("add \"a\"\npatch \"p\" \"b\"\n", {{"a", "new a"}, {"p", patch}}),
            "failed: 4\n");
  EXPECT_EQ(ReadFile(In("a")), "aaaa");
  EXPECT_EQ(ReadFile(In("b")), "bbbb");
  EXPECT_EQ(Log(),
            "PREPARE ADD a\nPREPARE PATCH b\nCRC check failed\nLoadSourceFile failed\n"
            "b: not the version the patch was made for (changed or damaged here)\n"
            "failed: 4\ncalling QuitProgressUI\n");
  EXPECT_TRUE(Leftovers(update_.path(), install_.path()).empty());
}

TEST_F(PatchEndToEndTest, PrepareFailuresEndTheRunBeforeAnyChange) {
  WriteFile(In("present"), "data");
  const struct {
    const char* name;
    std::string manifest;
    std::vector<PackageItem> items;
    const char* status;
  } cases[] = {
      {"file to patch missing", "add \"present\"\npatch \"p\" \"missing\"\n",
       {{"present", "x"}, {"p", KeepAndAppend("", 0, "x")}}, "failed: 6\n"},
      {"patch item missing", "add \"present\"\npatch \"nope\" \"present\"\n", {{"present", "x"}},
       "failed: 6\n"},
      {"not a patch", "add \"present\"\npatch \"p\" \"present\"\n",
       {{"present", "x"}, {"p", "KTDIFF11 and more bytes than a header needs to hold."}},
       "failed: 8\n"},
      {"size differs", "add \"present\"\npatch \"p\" \"present\"\n",
       {{"present", "x"}, {"p", KeepAndAppend("longer data", 4, "")}}, "failed: 8\n"},
      {"back to back arguments", "add \"present\"\npatch \"p\"\"present\"\n",
       {{"present", "x"}}, "failed: 5\n"},
      {"path leaves the installation", "patch \"p\" \"../present\"\n", {}, "failed: 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Apply(c.manifest, c.items), c.status);
    EXPECT_EQ(ListFiles(install_.path()), std::vector<std::string>{"present"});
    EXPECT_EQ(ReadFile(In("present")), "data");
    EXPECT_EQ(Log().find("EXECUTE"), std::string::npos) << Log();
    EXPECT_TRUE(Leftovers(update_.path(), install_.path()).empty());
  }
}

// A patch item that ends within its 32-byte header reads short (6); a wrong tag is corrupt data
// (8), and so is a file to patch of another size than the patch was made for. Each ends the
// prepare phase, the file to patch untouched, its cause logged after the phase's own lines.
TEST_F(PatchEndToEndTest, HeaderAndSizeFailuresEndThePreparePhase) {
  WriteFile(In("present"), "data");
  const struct {
    const char* name;
    std::string patch;
    const char* status;
    const char* cause;
  } cases[] = {
      {"empty", "", "failed: 6\n", "the item p is shorter than a KTDIFF10 header\n"},
      {"tag and 10 bytes", "KTDIFF10" + std::string(10, '\0'), "failed: 6\n",
       "the item p is shorter than a KTDIFF10 header\n"},
      {"one byte short of a header", KeepAndAppend("data", 4, "").substr(0, 31), "failed: 6\n",
       "the item p is shorter than a KTDIFF10 header\n"},
      {"wrong tag", "KTDIFF11" + KeepAndAppend("data", 4, "").substr(8), "failed: 8\n",
       "the item p is not a KTDIFF10 patch\n"},
      {"size differs", KeepAndAppend("longer data", 4, ""), "failed: 8\n",
       "LoadSourceFile failed\nthe file to patch has 4 bytes, the patch was made for 11\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Apply("add \"present\"\npatch \"p\" \"present\"\n", {{"present", "x"}, {"p", c.patch}}),
              c.status);
    EXPECT_EQ(Log(), std::string("PREPARE ADD present\nPREPARE PATCH present\n") + c.cause +
                         c.status + "calling QuitProgressUI\n");
    EXPECT_EQ(ReadFile(In("present")), "data");
    EXPECT_TRUE(Leftovers(update_.path(), install_.path()).empty());
  }
}

// A KTDIFX10 patch (a program whose code moved) through the real updater: applied, the new
// program stands with the old one's bits; a changed program is status 4 with the lines of any
// patch; a code table that does not fit is status 8 before anything changes. The same for a
// patch whose source is rewritten through an address map, and for a bad map.
TEST_F(PatchEndToEndTest, ExecutablePatchThroughTheUpdater) {
  const std::string head(64, 'H');
  const std::string old_program = head + ktdiff_test::CodeLike(20000, 0x1000, 7);
  const std::string new_program = head + "\x90\x90\x90" + ktdiff_test::CodeLike(20000, 0x1003, 7);
  PatchCode code;
  code.fields = kX86Calls | kX86RipOperands;
  code.source.count = code.target.count = 1;
  code.source.range[0] = {64, 20000, 0x1000};
  code.target.range[0] = {64, 20003, 0x1000};
  const std::string patch = ktdiff_test::ExecutablePatch(old_program, new_program, code);
  std::string past_the_end = patch;
  ktdiff_test::PutBe32(&past_the_end, 44 + 12 + 4, 20004);  // the target's range
  std::string changed = old_program;
  changed[1000] ^= 1;
  // The same with the source rewritten through an address map, and with a map that breaks its
  // rules (a step of 0 after the first entry), which is found only when the whole patch is read.
  PatchCode mapped_code = code;
  mapped_code.fields |= kX86MappedSource;
  const std::vector<X86AddressShift> map = {{0x1000, 3}, {0x3000, 5}};
  mapped_code.map_length = static_cast<uint32_t>(map.size() * kAddressShiftSize);
  const std::string mapped =
      ktdiff_test::ExecutablePatch(old_program, new_program, mapped_code, map);
  std::string bad_map = mapped;
  ktdiff_test::PutBe32(&bad_map, 44 + 24 + 4 + 8, 0);
  const struct {
    const char* name;
    std::string installed;
    std::string patch;
    const char* status;
    std::string result;
    const char* log;
  } cases[] = {
      {"applied", old_program, patch, "succeeded\n", new_program,
       "PREPARE PATCH bin/app\nEXECUTE PATCH bin/app\nFINISH PATCH bin/app\nsucceeded\n"},
      {"changed program", changed, patch, "failed: 4\n", changed,
       "PREPARE PATCH bin/app\nCRC check failed\nLoadSourceFile failed\n"
       "bin/app: not the version the patch was made for (changed or damaged here)\nfailed: 4\n"},
      {"code past the end", old_program, past_the_end, "failed: 8\n", old_program,
       "PREPARE PATCH bin/app\nthe item p is not a KTDIFF10 patch\nfailed: 8\n"},
      {"mapped source, applied", old_program, mapped, "succeeded\n", new_program,
       "PREPARE PATCH bin/app\nEXECUTE PATCH bin/app\nFINISH PATCH bin/app\nsucceeded\n"},
      {"mapped source, a bad map", old_program, bad_map, "failed: 8\n", old_program,
       "PREPARE PATCH bin/app\nEXECUTE PATCH bin/app\n### execution failed\nFINISH PATCH bin/app\n"
       "failed: 8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(In("bin/app"), c.installed, 0750);
    EXPECT_EQ(Apply("patch \"p\" \"bin/app\"\n", {{"p", c.patch}}), c.status);
    EXPECT_TRUE(ReadFile(In("bin/app")) == c.result);
    EXPECT_EQ(FileMode(In("bin/app")), 0750 & ~static_cast<int>(CurrentUmask()));
    EXPECT_EQ(Log(), std::string(c.log) + "calling QuitProgressUI\n");
    EXPECT_TRUE(Leftovers(update_.path(), install_.path()).empty());
  }
}

// A compact patch (KTDIFC) through the real updater, in a bzip2 and a zstd item: applied, the new
// file stands with the old one's bits; a changed file is status 4 with the lines of any patch; a
// header cut short reads short (6) and a body cut short is bad data (8), the file left as it was.
TEST_F(PatchEndToEndTest, CompactPatchThroughTheUpdater) {
  const std::string old_text = RandomBytes(3000, 21);
  const std::string tail = "and a new line at the end\n";
  const std::string patch = ktdiff_test::CompactForm(KeepAndAppend(old_text, 3000, tail));
  ASSERT_EQ(patch.substr(0, 2), "KC");
  std::string changed = old_text;
  changed[1000] ^= 1;
  const std::string applied_log =
      "PREPARE PATCH lib/data\nEXECUTE PATCH lib/data\nFINISH PATCH lib/data\nsucceeded\n";
  const struct {
    const char* name;
    std::string installed;
    PackageItem item;
    const char* status;
    std::string result;
    std::string log;  // "" where only the status is checked
  } cases[] = {
      {"applied from a bzip2 item", old_text, {"p", patch}, "succeeded\n", old_text + tail,
       applied_log},
      {"applied from a zstd item", old_text, {"p", ZstdCompress(patch), 0644, true}, "succeeded\n",
       old_text + tail, applied_log},
      {"changed file", changed, {"p", patch}, "failed: 4\n", changed,
       "PREPARE PATCH lib/data\nCRC check failed\nLoadSourceFile failed\n"
       "lib/data: not the version the patch was made for (changed or damaged here)\nfailed: 4\n"},
      {"header cut short", old_text, {"p", patch.substr(0, 6)}, "failed: 6\n", old_text,
       "PREPARE PATCH lib/data\nthe item p is shorter than a KTDIFF10 header\nfailed: 6\n"},
      {"body cut short", old_text, {"p", patch.substr(0, patch.size() - 1)}, "failed: 8\n",
       old_text, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(In("lib/data"), c.installed, 0640);
    EXPECT_EQ(Apply("patch \"p\" \"lib/data\"\n", {c.item}), c.status) << Log();
    EXPECT_TRUE(ReadFile(In("lib/data")) == c.result);
    EXPECT_EQ(FileMode(In("lib/data")), 0640 & ~static_cast<int>(CurrentUmask()));
    if (!c.log.empty()) {
      EXPECT_EQ(Log(), c.log + "calling QuitProgressUI\n");
    }
    EXPECT_TRUE(Leftovers(update_.path(), install_.path()).empty());
  }
}

// A KTDIFZ patch through the real updater, as the package tool ships it (a stored item, the
// patch itself): applied, the new file stands with the old one's bits; a changed file is status
// 4 with the lines of any patch; a frame cut short or damaged is bad data (8), found before the
// file is touched, which stays as it was; the same patch inside a bzip2 item, which does not
// state its size, is refused (8) in the prepare phase.
TEST_F(PatchEndToEndTest, ZstdPatchThroughTheUpdater) {
  const std::string old_text = RandomBytes(3000, 21);
  const std::string new_text = old_text.substr(0, 2000) + "a new line\n" + old_text.substr(2000);
  std::vector<unsigned char> made;
  bool fits = false;
  ASSERT_EQ(MakeZstdDiffItem(reinterpret_cast<const unsigned char*>(old_text.data()),
                             old_text.size(),
                             reinterpret_cast<const unsigned char*>(new_text.data()),
                             new_text.size(), SIZE_MAX, &made, &fits),
            STATUS_OK);
  const std::string patch(made.begin(), made.end());
  ASSERT_EQ(patch.substr(0, 1), "Z");
  std::string changed = old_text;
  changed[1000] ^= 1;
  std::string damaged = patch;
  damaged[patch.size() - 20] ^= 0x40;
  const std::string applied_log =
      "PREPARE PATCH lib/data\nEXECUTE PATCH lib/data\nFINISH PATCH lib/data\nsucceeded\n";
  const struct {
    const char* name;
    std::string installed;
    PackageItem item;
    const char* status;
    std::string result;
    std::string log;  // "" where only the status is checked
  } cases[] = {
      {"applied from a stored item", old_text, {"p", patch, 0644, true}, "succeeded\n", new_text,
       applied_log},
      {"changed file", changed, {"p", patch, 0644, true}, "failed: 4\n", changed,
       "PREPARE PATCH lib/data\nCRC check failed\nLoadSourceFile failed\n"
       "lib/data: not the version the patch was made for (changed or damaged here)\nfailed: 4\n"},
      {"frame cut short", old_text, {"p", patch.substr(0, patch.size() - 1), 0644, true},
       "failed: 8\n", old_text, ""},
      {"damaged frame", old_text, {"p", damaged, 0644, true}, "failed: 8\n", old_text, ""},
      {"in a bzip2 item", old_text, {"p", patch}, "failed: 8\n", old_text,
       "PREPARE PATCH lib/data\nthe item p is not a KTDIFF10 patch\nfailed: 8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(In("lib/data"), c.installed, 0640);
    EXPECT_EQ(Apply("patch \"p\" \"lib/data\"\n", {c.item}), c.status) << Log();
    EXPECT_TRUE(ReadFile(In("lib/data")) == c.result);
    EXPECT_EQ(FileMode(In("lib/data")), 0640 & ~static_cast<int>(CurrentUmask()));
    if (!c.log.empty()) {
      EXPECT_EQ(Log(), c.log + "calling QuitProgressUI\n");
    }
    EXPECT_TRUE(Leftovers(update_.path(), install_.path()).empty());
  }
}

// A patch whose header and checksum are right but whose control data runs past the source fails
// while writing the new file; the finish phase puts the old file back.
TEST_F(PatchEndToEndTest, FailingApplyRollsTheFileBack) {
  const std::string old_text = RandomBytes(5000, 3);
  WriteFile(In("lib.so"), old_text, 0755);
  WriteFile(In("other"), "other");
  std::string bad = MakePatch(old_text, {{100, 0, 0}, {6000, 0, 0}}, std::string(6100, '\1'), "");
  EXPECT_EQ(Apply("remove \"other\"\npatch \"p\" \"lib.so\"\n", {{"p", bad}}), "failed: 8\n");
  EXPECT_EQ(ReadFile(In("lib.so")), old_text);
  EXPECT_EQ(FileMode(In("lib.so")), 0755);
  EXPECT_EQ(ReadFile(In("other")), "other");
  EXPECT_EQ(ListFiles(install_.path()), (std::vector<std::string>{"lib.so", "other"}));
  EXPECT_TRUE(Leftovers(update_.path(), install_.path()).empty());
  EXPECT_NE(Log().find("EXECUTE PATCH lib.so\n### execution failed\n"), std::string::npos) << Log();
}

// Every kind of line over one small installation; the result must equal the expected tree.
TEST_F(PatchEndToEndTest, MixedPackageProducesTheExpectedTree) {
  const std::string core = RandomBytes(40000, 11);
  const std::string plugin = "plugin v1";
  WriteFile(In("bin/core"), core, 0755);
  WriteFile(In("plugins/opt"), plugin, 0644);
  WriteFile(In("share/old.txt"), "old", 0644);
  WriteFile(In("share/readme"), "readme v1", 0644);
  std::string core_patch = MakePatch(core, {{20000, 3, 100}, {19900, 0, 0}},
                                     std::string(39900, '\0'), "NEW");
  std::string manifest =
      "patch \"core.patch\" \"bin/core\"\n"
      "patch-if \"plugins/opt\" \"opt.patch\" \"plugins/opt\"\n"
      "patch-if \"plugins/absent\" \"absent.patch\" \"plugins/absent\"\n"
      "remove \"share/old.txt\"\n"
      "add \"share/readme\"\n"
      "add \"share/new/doc\"\n"
      "add-if \"plugins/opt\" \"plugins/opt.conf\"\n"
      "add-if \"plugins/absent\" \"plugins/absent.conf\"\n";
  std::vector<PackageItem> items = {{"core.patch", core_patch},
                                    {"opt.patch", KeepAndAppend(plugin, 7, "2")},
                                    {"share/readme", "readme v2", 0600},
                                    {"share/new/doc", "doc", 0644},
                                    {"plugins/opt.conf", "conf", 0640},
                                    {"plugins/absent.conf", "never"}};
  EXPECT_EQ(Apply(manifest, items), "succeeded\n") << Log();

  std::string expected_core = core.substr(0, 20000) + "NEW" + core.substr(20100, 19900);
  const int mask = static_cast<int>(CurrentUmask());
  const struct {
    const char* path;
    std::string content;
    int mode;
  } expected[] = {
      {"bin/core", expected_core, 0755 & ~mask}, {"plugins/opt", "plugin 2", 0644 & ~mask},
      {"plugins/opt.conf", "conf", 0640 & ~mask}, {"share/new/doc", "doc", 0644 & ~mask},
      {"share/readme", "readme v2", 0600 & ~mask},
  };
  std::vector<std::string> expected_files;
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path);
    expected_files.push_back(e.path);
    EXPECT_EQ(ReadFile(In(e.path)) == e.content, true);
    EXPECT_EQ(FileMode(In(e.path)), e.mode);
  }
  EXPECT_EQ(ListFiles(install_.path()), expected_files);
  EXPECT_TRUE(Leftovers(update_.path(), install_.path()).empty());
}

// "patch-from": the file patched is another path's, which the line only reads; the result is
// written as "add" writes its item (a new file, or in place of one, with the item's bits
// exactly). A failure at any point leaves the installation exactly as it was.
TEST_F(PatchEndToEndTest, PatchFromWritesAnotherPathAndRollsBack) {
  const std::string lib = RandomBytes(5000, 17);
  const std::string lib_v2 = lib.substr(0, 4000) + "version 2";
  const std::string patch = KeepAndAppend(lib, 4000, "version 2");
  const std::string bad_body =
      MakePatch(lib, {{100, 0, 0}, {6000, 0, 0}}, std::string(6100, '\1'), "");
  using Tree = std::map<std::string, std::string>;
  const Tree before = {{"lib/libfoo.so.1", lib}, {"other", "other"}};
  const struct {
    const char* name;
    std::string manifest;
    std::string patch;
    const char* status;
    Tree after;      // the installation afterwards (its state before when the update fails)
    const char* log;  // a line that the log holds, or null
    const char* written = nullptr;  // the path it writes, when it succeeds
  } cases[] = {
      {"a new path", "patch-from \"p\" \"lib/libfoo.so.1\" \"lib/v2/libfoo.so.2\"\n", patch,
       "succeeded\n",
       {{"lib/libfoo.so.1", lib}, {"lib/v2/libfoo.so.2", lib_v2}, {"other", "other"}},
       "PREPARE PATCH-FROM lib/v2/libfoo.so.2\nEXECUTE PATCH-FROM lib/v2/libfoo.so.2\n"
       "FINISH PATCH-FROM lib/v2/libfoo.so.2\nsucceeded\n", "lib/v2/libfoo.so.2"},
      {"an existing file", "patch-from \"p\" \"lib/libfoo.so.1\" \"other\"\n", patch,
       "succeeded\n", {{"lib/libfoo.so.1", lib}, {"other", lib_v2}}, nullptr, "other"},
      {"the file it reads removed by a later line",
       "patch-from \"p\" \"lib/libfoo.so.1\" \"lib/libfoo.so.2\"\nremove \"lib/libfoo.so.1\"\n",
       patch, "succeeded\n", {{"lib/libfoo.so.2", lib_v2}, {"other", "other"}},
       "EXECUTE PATCH-FROM lib/libfoo.so.2\nEXECUTE REMOVE lib/libfoo.so.1\n", "lib/libfoo.so.2"},
      {"the file it reads is its path", "patch-from \"p\" \"lib/libfoo.so.1\" \"lib/libfoo.so.1\"\n",
       patch, "succeeded\n", {{"lib/libfoo.so.1", lib_v2}, {"other", "other"}}, nullptr,
       "lib/libfoo.so.1"},
      {"the file it reads is another version",
       "remove \"other\"\npatch-from \"p\" \"lib/libfoo.so.1\" \"lib/libfoo.so.2\"\n",
       KeepAndAppend(std::string(5000, 'x'), 4000, "v2"), "failed: 4\n", before,
       "lib/libfoo.so.1: not the version the patch was made for (changed or damaged here)\n"},
      {"the file it reads is missing", "patch-from \"p\" \"lib/libfoo.so.0\" \"lib/libfoo.so.2\"\n",
       patch, "failed: 6\n", before, "opening the file to patch failed: "},
      {"a bad patch body over an existing file, after other changes",
       "remove \"lib/libfoo.so.1\"\nadd \"new/file\"\n"
       "patch-from \"p\" \"other\" \"other\"\n",
       MakePatch("other", {{5, 0, 0}, {600, 0, 0}}, std::string(605, '\1'), ""), "failed: 8\n",
       before, "EXECUTE PATCH-FROM other\n### execution failed\n"},
      {"a bad patch body to a new path",
       "patch-from \"p\" \"lib/libfoo.so.1\" \"lib/new/libfoo.so.2\"\nremove \"lib/libfoo.so.1\"\n",
       bad_body, "failed: 8\n", before, "EXECUTE PATCH-FROM lib/new/libfoo.so.2\n### execution"},
      {"the file it reads removed by an earlier line",
       "remove \"lib/libfoo.so.1\"\npatch-from \"p\" \"lib/libfoo.so.1\" \"lib/libfoo.so.2\"\n",
       patch, "failed: 5\n", before,
       "lib/libfoo.so.1, which lib/libfoo.so.2 is patched from, is changed by an earlier line\n"},
      {"the file it reads written by an earlier line",
       "add \"lib/libfoo.so.1\"\npatch-from \"p\" \"lib/libfoo.so.1\" \"lib/libfoo.so.2\"\n",
       patch, "failed: 5\n", before, "is changed by an earlier line\n"},
      {"the file it reads behind a link the update makes",
       "link \"l\" \"lib\"\npatch-from \"p\" \"l/libfoo.so.1\" \"lib/libfoo.so.2\"\n", patch,
       "failed: 5\n", before, "l/libfoo.so.1 leads through the link l that the update makes\n"},
      {"the file it reads outside", "patch-from \"p\" \"../lib/libfoo.so.1\" \"x\"\n", patch,
       "failed: 5\n", before, nullptr},
      {"a backup's name", "patch-from \"p\" \"lib/libfoo.so.1\" \"x.zel-backup\"\n", patch,
       "failed: 5\n", before, nullptr},
      {"an argument missing", "patch-from \"p\" \"lib/libfoo.so.1\"\n", patch, "failed: 5\n",
       before, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(install_.path());
    ASSERT_EQ(mkdir(install_.path().c_str(), 0755), 0);
    WriteFile(In("lib/libfoo.so.1"), lib, 0755);
    WriteFile(In("other"), "other", 0600);
    EXPECT_EQ(Apply(c.manifest, {{"p", c.patch, 0751}, {"new/file", "new"}}), c.status) << Log();
    Tree after;
    for (const std::string& path : ListFiles(install_.path())) after[path] = ReadFile(In(path));
    EXPECT_TRUE(after == c.after) << Log();
    if (c.log) {
      EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    }
    EXPECT_TRUE(Leftovers(update_.path(), install_.path()).empty());
    if (c.written) {
      EXPECT_EQ(FileMode(In(c.written)), 0751) << "the item's bits exactly, as add gives them";
    } else {
      EXPECT_EQ(FileMode(In("lib/libfoo.so.1")), 0755);
      EXPECT_EQ(FileMode(In("other")), 0600);
    }
  }
}

// In-process: what a patch action holds between its phases.
class PatchPhasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(install_.path().c_str()), 0);
    ASSERT_TRUE(OpenUpdateDirectory(update_.path().c_str()));
    WriteFile("one", "first");
    WriteFile("two", "second");
    WriteArchive(update_ / "update.tov", {{"p1", KeepAndAppend("first", 5, "!")},
                                          {"p2", KeepAndAppend("second", 6, "?")}});
    ASSERT_EQ(update_archive.Open((update_ / "update.tov").c_str()), STATUS_OK);
  }
  void TearDown() override {
    update_archive.Close();
    update_transaction.End();
    CloseUpdateDirectory();
    EXPECT_EQ(chdir(old_cwd_), 0);
  }
  // Parses a line's argument text into `action`.
  static void ParseInto(PatchAction* action, std::string* args) {
    ASSERT_EQ(action->Parse(args->data()), STATUS_OK) << *args;
  }
  static size_t OpenDescriptors() { return ListFiles("/proc/self/fd").size(); }
  TempDir install_, update_;
  char old_cwd_[PATH_MAX];
};

// Prepare checks and lets go: no descriptor stays open and nothing is written, so an update of
// thousands of patches needs no more open files than one. Execute loads the file again and
// checks it again: a file that changed in between is refused, and nothing of it is lost.
TEST_F(PatchPhasesTest, PrepareHoldsNothingAndExecuteChecksTheFileAgain) {
  std::string a1 = "\"missing-test\" \"p1\" \"one\"", a2 = "\"p1\" \"one\"", a3 = "\"p2\" \"two\"";
  PatchIfAction inert;
  PatchAction first, second;
  ParseInto(&inert, &a1);
  ParseInto(&first, &a2);
  ParseInto(&second, &a3);
  const size_t descriptors = OpenDescriptors();
  EXPECT_EQ(inert.Prepare(), STATUS_OK);
  EXPECT_EQ(first.Prepare(), STATUS_OK);
  EXPECT_EQ(second.Prepare(), STATUS_OK);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(ListFiles(update_.path()), std::vector<std::string>{"update.tov"});

  WriteFile("two", "SECOND");  // same size, other content
  const unsigned char digest[kPackageDigestSize] = {};
  ASSERT_EQ(update_transaction.Begin(digest), STATUS_OK);
  EXPECT_EQ(first.Execute(), STATUS_OK);
  EXPECT_EQ(ReadFile("one"), "first!");
  EXPECT_EQ(second.Execute(), STATUS_CHECKSUM_MISMATCH);
  EXPECT_EQ(update_transaction.Rollback(), STATUS_OK);
  EXPECT_TRUE(update_transaction.End());
  EXPECT_EQ(ReadFile("one"), "first");
  EXPECT_EQ(ReadFile("two"), "SECOND");
  EXPECT_EQ(ListFiles("."), (std::vector<std::string>{"one", "two"}));
}

// A "patch-from" line reads its file again when it executes, as "patch" does: a file that
// changed after the prepare phase fails the line (checksum), and the rollback takes back what
// the lines before it did and the new file's directory; the file read is never touched.
TEST_F(PatchPhasesTest, PatchFromChecksTheFileItReadsAgain) {
  std::string a1 = "\"p1\" \"one\"", a2 = "\"p2\" \"two\" \"lib/three\"";
  PatchAction first;
  PatchFromAction from_two;
  ParseInto(&first, &a1);
  ParseInto(&from_two, &a2);
  EXPECT_STREQ(from_two.from, "two");
  EXPECT_STREQ(from_two.file, "lib/three");
  EXPECT_EQ(first.Prepare(), STATUS_OK);
  EXPECT_EQ(from_two.Prepare(), STATUS_OK);

  WriteFile("two", "SECOND");  // same size, other content
  const unsigned char digest[kPackageDigestSize] = {};
  ASSERT_EQ(update_transaction.Begin(digest), STATUS_OK);
  first.Announce();
  from_two.Announce();
  ASSERT_EQ(update_transaction.SaveAnnounced(), STATUS_OK);
  EXPECT_EQ(first.Execute(), STATUS_OK);
  EXPECT_EQ(from_two.Execute(), STATUS_CHECKSUM_MISMATCH);
  EXPECT_EQ(update_transaction.Rollback(), STATUS_OK);
  EXPECT_TRUE(update_transaction.End());
  EXPECT_EQ(ReadFile("one"), "first");
  EXPECT_EQ(ReadFile("two"), "SECOND");
  EXPECT_EQ(ListFiles("."), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(FileExists("lib"));
}

}  // namespace
