// tov release on versions of the example application: the packages, the feed, the signatures by
// the real minisign, and every package applied by the real updater; then what it refuses.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "minisign_support.h"
#include "release_check.h"
#include "test_support.h"
#include "tov_tool.h"
#include "tree_signature.h"

namespace {

using namespace testing_support;
using minisign_support::KeyPair;
using minisign_support::MakeKeyPair;
using release_check::CheckRelease;
using release_check::DirectoryNames;
using release_check::Feed;
using release_check::Version;

const std::string kExamples = EXAMPLES_DIR;

void CopyTree(const std::string& from, const std::string& to) {
  RunResult r = RunProgram({"/bin/cp", "-a", from, to});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Four versions of the example application: 1.0 and 2.0 as shipped, 1.5~rc1 between them with a
// file of its own, and 2.1 after them.
struct ExampleVersions {
  std::vector<Version> bases;  // oldest first
  Version release;
};

ExampleVersions MakeExampleVersions(const TempDir& work) {
  ExampleVersions v;
  const std::string v15 = work / "trees/1.5~rc1", v21 = work / "trees/2.1";
  mkdir((work / "trees").c_str(), 0755);
  CopyTree(kExamples + "/releases/1.0", v15);
  WriteFile(v15 + "/share/beta.txt", "only in the release candidate\n");
  WriteFile(v15 + "/lib/greetings.txt",
            ReadFile(kExamples + "/releases/1.0/lib/greetings.txt") + "hej, world (rc)\n");
  CopyTree(kExamples + "/releases/2.0", v21);
  std::string greetings = ReadFile(v21 + "/lib/greetings.txt");
  greetings.replace(greetings.find("world"), 5, "earth");
  WriteFile(v21 + "/lib/greetings.txt", greetings);
  WriteFile(v21 + "/share/plugins/extra.txt", "a plugin of 2.1\n");
  WriteFile(v21 + "/conf/settings", "color=blue\n");
  unlink((v21 + "/share/new-feature.txt").c_str());
  chmod((v21 + "/share/tools/cleanup.sh").c_str(), 0700);
  v.bases = {{"1.0", kExamples + "/releases/1.0"},
             {"1.5~rc1", v15},
             {"2.0", kExamples + "/releases/2.0"}};
  v.release = {"2.1", v21};
  return v;
}

std::vector<std::string> ReleaseArgs(const ExampleVersions& v, const std::string& out,
                                     std::vector<std::string> options) {
  std::vector<std::string> args = {"release"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {v.release.version, v.release.tree, out});
  for (const Version& b : v.bases) args.insert(args.end(), {b.version, b.tree});
  return args;
}

// The release of 2.1 from 1.0, 1.5~rc1 and 2.0, signed: a full package and three deltas, each
// proven by applying it, byte-identical on a second run; the secret key appears nowhere.
TEST(TovReleaseTest, ReleasesFourVersionsOfTheExample) {
  TempDir work;
  const ExampleVersions v = MakeExampleVersions(work);
  const KeyPair keys = MakeKeyPair(work.path(), "release");
  const PinnedIssueTime pinned;  // the feed's signature holds its issue time

  RunResult r = Tov(ReleaseArgs(v, work / "out", {"--name", "greeter", "--sign", keys.secret_key,
                                                 "-j", "2"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Not on a terminal: a plain line when the work starts, then two per package (its items made,
  // then written and proven), and no bar.
  {
    std::vector<std::string> lines;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 9u) << r.err;
    EXPECT_EQ(lines[0].rfind("tov: making ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    for (const char* name : {"greeter-2.1-full.tov", "greeter-2.0-to-2.1.tov",
                             "greeter-1.5~rc1-to-2.1.tov", "greeter-1.0-to-2.1.tov"}) {
      const std::string prefix = std::string("tov: ") + name + ": ";
      int made = 0, proven = 0;
      for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) != 0) continue;
        made += line.size() > 13 && line.compare(line.size() - 13, 13, " item(s) made") == 0;
        proven += line.find(": written and proven (") != std::string::npos;
      }
      EXPECT_EQ(made, 1) << name << "\n" << r.err;
      EXPECT_EQ(proven, 1) << name << "\n" << r.err;
    }
  }
  for (const std::string& line :
       std::vector<std::string>{"greeter 2.1: 4 package(s) and release.json in ", "  full  ", "greeter-2.1-full.tov\n",
        "  delta from 2.0 ", "greeter-2.0-to-2.1.tov (", "greeter-1.5~rc1-to-2.1.tov (",
        "greeter-1.0-to-2.1.tov (", "% of the full package)", "  signed with key " +
        minisign_support::KeyIdOf(keys) + "\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << "the summary lacks \"" << line << "\":\n"
                                                    << r.out;
  }

  Feed feed = CheckRelease(work / "out", "greeter", v.release, v.bases, &keys);
  ASSERT_EQ(feed.packages.size(), 4u) << "every delta is far smaller than the full package";
  EXPECT_EQ(feed.packages[0].file, "greeter-2.1-full.tov");
  EXPECT_EQ(feed.packages[1].file, "greeter-2.0-to-2.1.tov");
  EXPECT_EQ(feed.packages[2].file, "greeter-1.5~rc1-to-2.1.tov");
  EXPECT_EQ(feed.packages[3].file, "greeter-1.0-to-2.1.tov");
  EXPECT_EQ(feed.packages[2].base, "1.5~rc1");

  // The secret key's text is in no output and no file written.
  const std::string secret = minisign_support::SplitLines(ReadFile(keys.secret_key)).at(1);
  EXPECT_EQ((r.out + r.err).find(secret), std::string::npos);
  for (const std::string& name : DirectoryNames(work / "out")) {
    EXPECT_EQ(ReadFile(work / ("out/" + name)).find(secret), std::string::npos) << name;
  }

  // The same inputs, one job, bases in another order: the same bytes, signatures included.
  ExampleVersions reordered = v;
  std::swap(reordered.bases[0], reordered.bases[2]);
  r = Tov(ReleaseArgs(reordered, work / "again",
                      {"--sign", keys.secret_key, "--name", "greeter", "-j", "1", "--quiet"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "") << "--quiet says nothing on standard error";
  EXPECT_EQ(DirectoryNames(work / "again"), DirectoryNames(work / "out"));
  for (const std::string& name : DirectoryNames(work / "out")) {
    EXPECT_TRUE(ReadFile(work / ("again/" + name)) == ReadFile(work / ("out/" + name)))
        << name << " differs between two runs";
  }

  // Released again into the same directory without a key: no signature stays behind.
  r = Tov(ReleaseArgs(v, work / "out", {"--name", "greeter"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  not signed\n"), std::string::npos) << r.out;
  CheckRelease(work / "out", "greeter", v.release, v.bases, nullptr);
}

// Without earlier versions there is only the full package, proven on an empty directory; an
// epoch's ":" is written "_" in its name.
TEST(TovReleaseTest, FullPackageAloneWithoutBases) {
  TempDir work;
  RunResult r = Tov({"release", "1:3.0", kExamples + "/releases/2.0", work / "out"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Feed feed = CheckRelease(work / "out", "app", {"1:3.0", kExamples + "/releases/2.0"}, {},
                           nullptr);
  ASSERT_EQ(feed.packages.size(), 1u);
  EXPECT_EQ(feed.packages[0].file, "app-1_3.0-full.tov");
}

// A delta that is not clearly smaller than the full package is dropped, and one of the same name
// that an earlier run left is removed with its signature.
TEST(TovReleaseTest, DeltaNotClearlySmallerIsDropped) {
  TempDir work;
  const KeyPair keys = MakeKeyPair(work.path(), "release");
  WriteFile(work / "similar/data.bin", RandomBytes(100000, 1));
  WriteFile(work / "similar/note.txt", "1.0\n");
  WriteFile(work / "different/data.bin", RandomBytes(100000, 2));
  WriteFile(work / "new/data.bin", RandomBytes(100000, 1));
  WriteFile(work / "new/note.txt", "2.0\n");

  // 1.0 shares the data with 2.0: its delta is kept.
  RunResult r = Tov({"release", "--sign", keys.secret_key, "2.0", work / "new", work / "out",
                     "1.0", work / "similar"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(FileExists(work / "out/app-1.0-to-2.0.tov.minisig"));

  // Rebuilt, 1.0 shares nothing: its delta is as large as the full package.
  r = Tov({"release", "--sign", keys.secret_key, "2.0", work / "new", work / "out", "1.0",
           work / "different"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("delta from 1.0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not kept: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(a delta is kept under 90%)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("removed app-1.0-to-2.0.tov of an earlier run"), std::string::npos)
      << r.out;
  Feed feed = CheckRelease(work / "out", "app", {"2.0", work / "new"},
                           {{"1.0", work / "different"}}, &keys);
  EXPECT_EQ(feed.packages.size(), 1u);
  EXPECT_FALSE(FileExists(work / "out/app-1.0-to-2.0.tov"));
  EXPECT_FALSE(FileExists(work / "out/app-1.0-to-2.0.tov.minisig"));
}

// The full package removes what any earlier version had and the new one lacks, so one package
// serves all of them, also where a path is a directory in one base and a file to remove in another,
// and where a file of one base is a directory of the new release.
TEST(TovReleaseTest, FullPackageServesEveryBase) {
  TempDir work;
  WriteFile(work / "a/only-in-a.txt", "a");
  WriteFile(work / "a/common.txt", "old");
  WriteFile(work / "b/only-in-b.txt", "b");
  WriteFile(work / "b/common.txt", "older");
  WriteFile(work / "new/common.txt", "new");
  RunResult r = Tov({"release", "3.0", work / "new", work / "out", "1.0", work / "a", "2.0",
                     work / "b"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  CheckRelease(work / "out", "app", {"3.0", work / "new"}, {{"1.0", work / "a"}, {"2.0", work / "b"}},
               nullptr);

  WriteFile(work / "c/only-in-a.txt/inner", "a directory where 1.0 had a file");
  WriteFile(work / "c/common.txt/inner", "a directory where 3.0 has a file");
  WriteFile(work / "c/only-in-b.txt", "a file where 3.0 has a directory");
  WriteFile(work / "new2/common.txt", "new");
  WriteFile(work / "new2/only-in-b.txt/now", "a directory");
  r = Tov({"release", "3.0", work / "new2", work / "out2", "1.0", work / "a", "2.5", work / "c"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("cannot"), std::string::npos) << r.err;
  CheckRelease(work / "out2", "app", {"3.0", work / "new2"},
               {{"1.0", work / "a"}, {"2.5", work / "c"}}, nullptr);
}

// A delta patches a file renamed with its version from its old name; the full package adds it
// whole. With --no-patch-from the delta adds it too, and is then no smaller than the full package.
TEST(TovReleaseTest, DeltasPatchRenamedFilesFromTheirOldNames) {
  TempDir work;
  const std::string lib = RandomBytes(150000, 5);
  std::string lib_new = lib;
  lib_new.replace(70000, 5, "1.1.0");
  WriteFile(work / "old/lib/libfoo.so.1.0.9", lib, 0755);
  WriteFile(work / "new/lib/libfoo.so.1.1.0", lib_new, 0755);
  RunResult r = Tov({"release", "1.1", work / "new", work / "out", "1.0", work / "old"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Feed feed = CheckRelease(work / "out", "app", {"1.1", work / "new"}, {{"1.0", work / "old"}},
                           nullptr);
  ASSERT_EQ(feed.packages.size(), 2u);
  auto manifest = [&](const std::string& package) {
    const std::string dir = work / ("manifest-" + package);
    RunResult x = Tov({"extract", "-C", dir, package, "update.manifest"});
    EXPECT_EQ(x.exit_code, 0) << x.err;
    return ReadFile(dir + "/update.manifest");
  };
  EXPECT_EQ(manifest(work / "out/app-1.0-to-1.1.tov"),
            "# update package written by tov release\n"
            "patch-from \"lib/libfoo.so.1.1.0.ktdiff\" \"lib/libfoo.so.1.0.9\" "
            "\"lib/libfoo.so.1.1.0\"\n"
            "remove \"lib/libfoo.so.1.0.9\"\n");
  EXPECT_EQ(manifest(work / "out/app-1.1-full.tov").find("patch-from"), std::string::npos);

  r = Tov({"release", "--no-patch-from", "1.1", work / "new", work / "out2", "1.0", work / "old"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("not kept: "), std::string::npos) << r.out;
  feed = CheckRelease(work / "out2", "app", {"1.1", work / "new"}, {{"1.0", work / "old"}},
                      nullptr);
  EXPECT_EQ(feed.packages.size(), 1u);
}

// A release during a change of keys: PACKAGE.minisig and release.json.minisig by the first key,
// as updaters in the field read them, PACKAGE.KEYID.minisig and release.json.KEYID.minisig by the
// second; the feed lists every signature of each package. An updater that trusts only the new
// key applies the packages with the new key's signatures. Released again with one key, the
// other key's signatures go.
TEST(TovReleaseTest, TwoKeysSignDuringAChangeOfKeys) {
  TempDir work;
  const KeyPair old_keys = MakeKeyPair(work.path(), "old"), new_keys = MakeKeyPair(work.path(), "new");
  const std::string v1 = kExamples + "/releases/1.0", v2 = kExamples + "/releases/2.0";
  const std::string out = work / "out";
  RunResult r = Tov({"release", "--quiet", "--name", "greeter", "--sign", old_keys.secret_key,
                     "--sign", new_keys.secret_key, "--expires", "7", "2.0", v2, out, "1.0", v1});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  signed with key " + minisign_support::KeyIdOf(old_keys) +
                       "\n  signed with key " + minisign_support::KeyIdOf(new_keys) + "\n"),
            std::string::npos)
      << r.out;
  // The new key's id as file names hold it: 16 hex digits.
  auto fixed_id = [](const KeyPair& keys) {
    const std::string id = minisign_support::KeyIdOf(keys);
    return std::string(16 - std::min<size_t>(16, id.size()), '0') + id;
  };
  const std::string new_id = fixed_id(new_keys);
  ASSERT_EQ(new_id.size(), 16u);
  const std::string full = "greeter-2.0-full.tov", delta = "greeter-1.0-to-2.0.tov";
  EXPECT_EQ(DirectoryNames(out),
            (std::set<std::string>{full, full + ".minisig", full + "." + new_id + ".minisig",
                                   delta, delta + ".minisig", delta + "." + new_id + ".minisig",
                                   "release.json", "release.json.minisig",
                                   "release.json." + new_id + ".minisig"}));
  // The feed, with the old key's signatures as before, and both in "signatures".
  RunResult jq = RunProgram({release_check::Program("jq", "jq"), "-r",
                             ".packages[] | [.signature, (.signatures[] | .key_id, .file)] | @tsv",
                             out + "/release.json"});
  ASSERT_EQ(jq.exit_code, 0) << jq.err;
  const std::string old_id = fixed_id(old_keys);
  EXPECT_EQ(jq.out, full + ".minisig\t" + old_id + "\t" + full + ".minisig\t" + new_id +
                        "\t" + full + "." + new_id + ".minisig\n" + delta + ".minisig\t" +
                        old_id + "\t" + delta + ".minisig\t" + new_id + "\t" + delta + "." +
                        new_id + ".minisig\n");
  // Each signature checked by minisign with its key; the feed's say when it expires.
  for (const std::string& name : {full, delta, std::string("release.json")}) {
    SCOPED_TRACE(name);
    for (const auto& [keys, signature] :
         std::vector<std::pair<const KeyPair*, std::string>>{
             {&old_keys, name + ".minisig"}, {&new_keys, name + "." + new_id + ".minisig"}}) {
      RunResult v = RunProgram({minisign_support::MinisignProgram(), "-V", "-p", keys->public_key,
                                "-m", out + "/" + name, "-x", out + "/" + signature});
      EXPECT_EQ(v.exit_code, 0) << signature << ": " << v.err;
    }
  }
  for (const std::string& signature :
       {std::string("release.json.minisig"), "release.json." + new_id + ".minisig"}) {
    const FeedComment comment = release_check::CheckFeedSignature(
        out, signature == "release.json.minisig" ? old_keys : new_keys, out + "/" + signature);
    EXPECT_STREQ(comment.app, "greeter");
    EXPECT_STREQ(comment.version, "2.0");
    EXPECT_EQ(comment.expires - comment.issued, 7 * 86400);
  }
  // An updater that trusts only the new key, and tov verify-signature with it.
  release_check::ApplyAndCompare(testing_support::UpdaterBinary(), out + "/" + delta, "", v1, v2,
                                 "unsigned, by an updater without a key");
  {
    TempDir bin;
    ASSERT_EQ(RunProgram({"/bin/cp", testing_support::UpdaterBinary(), bin / "updater"}).exit_code, 0);
    ASSERT_EQ(RunProgram({"/bin/cp", new_keys.public_key, bin / "updater.pub"}).exit_code, 0);
    release_check::ApplyAndCompare(bin / "updater", out + "/" + delta,
                                   out + "/" + delta + "." + new_id + ".minisig", v1, v2,
                                   "by an updater that trusts the new key");
    RunResult v = Tov({"verify-signature", new_keys.public_key, out + "/" + full});
    EXPECT_EQ(v.exit_code, 0) << v.err;
    EXPECT_NE(v.out.find(", key " + minisign_support::KeyIdOf(new_keys) + "\n"),
              std::string::npos) << v.out;
  }

  // The change done: the new key alone. Nothing of the old key's stays, and the feed lists one
  // signature per package, as before.
  r = Tov({"release", "--quiet", "--name", "greeter", "--sign", new_keys.secret_key, "2.0", v2,
           out, "1.0", v1});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  release_check::CheckRelease(out, "greeter", {"2.0", v2}, {{"1.0", v1}}, &new_keys);
  EXPECT_EQ(ReadFile(out + "/release.json").find("signatures"), std::string::npos);
}

// Refusals: each names the cause, and nothing is written.
TEST(TovReleaseTest, RefusesBadCommandLinesAndInputs) {
  TempDir work;
  const std::string v1 = kExamples + "/releases/1.0", v2 = kExamples + "/releases/2.0";
  const KeyPair keys = MakeKeyPair(work.path(), "release");
  WriteFile(work / "new/file", "x");
  mkfifo((work / "new/fifo").c_str(), 0644);
  const struct {
    const char* name;
    std::vector<std::string> args;  // after "release"; "OUT" stands for the output directory
    int exit_code;
    std::string message;
  } cases[] = {
      {"blank in the version", {"2.0 beta", v2, "OUT"}, 2,
       "the version \"2.0 beta\" holds a character other than"},
      {"= in a base version", {"2.0", v2, "OUT", "a=1", v1}, 2,
       "the version \"a=1\" holds a character other than"},
      {"version without a digit first", {"2.0", v2, "OUT", "v1.0", v1}, 2,
       "the version \"v1.0\" does not start with a digit"},
      {"empty version", {"", v2, "OUT"}, 2, "the version \"\" is empty"},
      {"base given twice", {"2.0", v2, "OUT", "1.0", v1, "1.0", v1}, 2,
       "the base version 1.0 is given twice"},
      {"two spellings of one base", {"2.0", v2, "OUT", "1.0", v1, "0:1.00", v1}, 2,
       "the base versions 1.0 and 0:1.00 are the same version"},
      {"base equal to the new version", {"2.0", v2, "OUT", "2.0", v1}, 2,
       "the base version 2.0 is the new version 2.0"},
      {"base newer than the new version", {"2.0", v2, "OUT", "2.0.1", v1}, 2,
       "the base version 2.0.1 is newer than the new version 2.0"},
      {"a base version without its tree", {"2.0", v2, "OUT", "1.0"}, 2,
       "release needs NEW_VERSION NEW_DIR OUT_DIR, then a BASE_VERSION and a BASE_DIR"},
      {"no output directory", {"2.0", v2}, 2, "release needs more arguments (2 given)"},
      {"bad name", {"--name", "my app", "2.0", v2, "OUT"}, 2,
       "the application name \"my app\" holds a character other than"},
      {"password file without a key", {"--password-file", "pw", "2.0", v2, "OUT"}, 2,
       "--password-file needs --sign"},
      {"unknown option", {"--fast", "2.0", v2, "OUT"}, 2, "release has no option --fast"},
      {"expiry without a key", {"--expires", "5", "2.0", v2, "OUT"}, 2, "--expires needs --sign"},
      {"an expiry of no days", {"--sign", keys.secret_key, "--expires", "0", "2.0", v2, "OUT"}, 2,
       "--expires needs a whole number of days from 1 to 3650: 0"},
      {"an expiry beyond ten years",
       {"--sign", keys.secret_key, "--expires", "3651", "2.0", v2, "OUT"}, 2,
       "--expires needs a whole number of days from 1 to 3650: 3651"},
      {"password files neither one nor one per key",
       {"--sign", keys.secret_key, "--sign", keys.secret_key, "--password-file", "a",
        "--password-file", "b", "--password-file", "c", "2.0", v2, "OUT"},
       2, "--password-file is given once for every key, or once per --sign (2 keys, 3 password files)"},
      {"the same key twice", {"--sign", keys.secret_key, "--sign", keys.secret_key, "2.0", v2, "OUT"},
       1, "the key " + minisign_support::KeyIdOf(keys) + " is given twice"},
      {"bad jobs", {"-j", "0", "2.0", v2, "OUT"}, 2, "-j needs a whole number from 1 to 4096: 0"},
      {"missing new tree", {"2.0", work / "missing", "OUT"}, 1,
       "can't examine " + work / "missing" + ": No such file or directory"},
      {"missing base tree", {"2.0", v2, "OUT", "1.0", work / "gone"}, 1,
       "can't examine " + work / "gone" + ": No such file or directory"},
      {"a file for a tree", {"2.0", work / "new/file", "OUT"}, 1,
       work / "new/file" + " is not a directory"},
      {"missing key", {"--sign", work / "none.key", "2.0", v2, "OUT"}, 1,
       "can't read secret key " + work / "none.key" + ": No such file or directory"},
      {"public key for the secret key", {"--sign", keys.public_key, "2.0", v2, "OUT"}, 1,
       "secret key " + keys.public_key + " has no base64 of 158 bytes on line 2: not a minisign "
       "secret key"},
      {"output inside the new tree", {"2.0", work / "new", work / "new/sub/out"}, 1,
       "OUT_DIR " + work / "new/sub/out" + " lies inside the tree of version 2.0"},
      {"output inside a base tree", {"2.0", v2, work / "new/../new/out", "1.0", work / "new"}, 1,
       "OUT_DIR " + work / "new/../new/out" + " lies inside the tree of version 1.0"},
      {"what the format cannot carry", {"2.0", work / "new", "OUT", "1.0", v1}, 1,
       "tov: app-1.0-to-2.0.tov: fifo: a special file is new or changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = work / (std::string("out-") + std::to_string(&c - cases));
    std::vector<std::string> args = {"release"};
    for (const std::string& a : c.args) args.push_back(a == "OUT" ? out : a);
    RunResult r = Tov(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.exit_code == 2) {
      EXPECT_NE(r.err.find("usage: tov release"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(DirectoryNames(out), std::set<std::string>{}) << "something was written";
  }
  EXPECT_FALSE(FileExists(work / "new/sub"));
  EXPECT_FALSE(FileExists(work / "new/out"));

  RunResult help = Tov({"release", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("usage: tov release [-j JOBS] [--name APP] [--sign SECKEY"),
            std::string::npos) << help.out;
}

// Secret keys that cannot be used are refused with the reason, before any package is built.
TEST(TovReleaseTest, RefusesDamagedSecretKeys) {
  TempDir work;
  const KeyPair keys = MakeKeyPair(work.path(), "release");
  const std::string text = ReadFile(keys.secret_key);
  // Decoded layout: algorithm (2), key derivation (2), checksum algorithm (2), salt (32),
  // opslimit (8), memlimit (8), key id (8), secret key (64), checksum (32).
  const size_t kSecretKeyBit = (2 + 2 + 2 + 32 + 8 + 8 + 8 + 5) * 8;
  const size_t kChecksumBit = (2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 3) * 8;
  const struct {
    const char* name;
    std::string key_text;
    std::string message;
  } cases[] = {
      {"secret key bit flipped", minisign_support::FlipDecodedBit(text, 1, kSecretKeyBit),
       "is damaged: its public half does not match its secret half"},
      {"checksum bit flipped", minisign_support::FlipDecodedBit(text, 1, kChecksumBit),
       "is damaged: its checksum does not match"},
      {"unknown key derivation", minisign_support::FlipDecodedBit(text, 1, 2 * 8),
       "is protected by an unknown key derivation"},
      {"not Ed25519", minisign_support::FlipDecodedBit(text, 1, 0), "is not an Ed25519 key"},
      {"first line only", minisign_support::SplitLines(text).at(0) + "\n", "ends after line 1"},
      {"no comment line", minisign_support::SplitLines(text).at(1) + "\n",
       "does not start with \"untrusted comment: \""},
      {"a line too many", text + "extra\n", "has more than 2 lines"},
      {"empty", "", "does not start with \"untrusted comment: \""},
  };
  const std::string secret = minisign_support::SplitLines(text).at(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(work / "bad.key", c.key_text, 0600);
    RunResult r = Tov({"release", "--sign", work / "bad.key", "2.0",
                       kExamples + "/releases/2.0", work / "out"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("tov: secret key " + work / "bad.key" + " " ), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(secret.substr(10, 40)), std::string::npos) << "the key is printed";
    EXPECT_FALSE(FileExists(work / "out"));
  }
}

// Runs tov on a new pseudo-terminal, answers its password prompt with `password` and returns
// all it wrote to the terminal; *exit_code gets its exit status.
std::string RunOnTerminal(const std::vector<std::string>& args, const std::string& password,
                          int* exit_code) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0) << "forkpty failed";
  std::string seen;
  bool answered = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd = {master, POLLIN, 0};
    if (poll(&fd, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // the terminal closes when tov exits
    seen.append(buf, static_cast<size_t>(n));
    if (!answered && seen.find("Password for secret key ") != std::string::npos) {
      std::string line = password + "\n";
      EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      answered = true;
    }
  }
  if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return seen;
}

// A key encrypted with a password, as minisign writes it by default: the password comes from a
// file or from the terminal, never from the command line; a wrong one is refused.
TEST(TovReleaseTest, EncryptedKeyWithPasswordFromFileOrTerminal) {
  TempDir work;
  const KeyPair keys{work / "locked.pub", work / "locked.key"};
  WriteFile(work / "answers", "correct horse\ncorrect horse\n");
  RunResult made = RunProgram(
      {"/bin/sh", "-c", "\"$0\" -G -f -p \"$1\" -s \"$2\" < \"$3\"",
       minisign_support::MinisignProgram(), keys.public_key, keys.secret_key, work / "answers"});
  ASSERT_EQ(made.exit_code, 0) << made.err << made.out;
  const std::string v1 = kExamples + "/releases/1.0", v2 = kExamples + "/releases/2.0";

  WriteFile(work / "password", "correct horse\n", 0600);
  RunResult r = Tov({"release", "--sign", keys.secret_key, "--password-file", work / "password",
                     "2.0", v2, work / "out", "1.0", v1});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  CheckRelease(work / "out", "app", {"2.0", v2}, {{"1.0", v1}}, &keys);

  WriteFile(work / "wrong", "correct battery\n", 0600);
  r = Tov({"release", "--sign", keys.secret_key, "--password-file", work / "wrong", "2.0", v2,
           work / "refused"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("tov: wrong password for secret key " + keys.secret_key), std::string::npos)
      << r.err;
  EXPECT_FALSE(FileExists(work / "refused"));

  // No terminal (the tests run without one) and no password file.
  r = Tov({"release", "--sign", keys.secret_key, "2.0", v2, work / "refused"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("is encrypted and there is no terminal to ask for its password on"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("give it with --password-file FILE"), std::string::npos) << r.err;

  // On a terminal, tov asks without echo and shows its progress.
  int exit_code = -1;
  std::string screen = RunOnTerminal({TOV_BINARY, "release", "--sign", keys.secret_key, "2.0", v2,
                                      work / "asked", "1.0", v1},
                                     "correct horse", &exit_code);
  EXPECT_EQ(exit_code, 0) << screen;
  EXPECT_EQ(screen.find("correct horse"), std::string::npos) << "the password is echoed: " << screen;
  EXPECT_NE(screen.find("packages proven"), std::string::npos) << screen;
  EXPECT_NE(screen.find("signed with key " + minisign_support::KeyIdOf(keys)), std::string::npos)
      << screen;
  CheckRelease(work / "asked", "app", {"2.0", v2}, {{"1.0", v1}}, &keys);
}

}  // namespace
