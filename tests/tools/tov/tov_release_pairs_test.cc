// Whole Debian release trees (two versions of libssl3, libcurl4, libc6 and git, and a third of
// libssl3, fetched by scripts/fetch-release-pairs.sh): tov packages the difference (in bzip2, and
// libc6's also in xz, zstd and the smallest of them), and the real updater applied to a copy of
// the old tree must leave exactly the new tree; tov release makes a release of the newest version
// from all the others.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/version.h"
#include "minisign_support.h"
#include "release_check.h"
#include "test_support.h"
#include "tov_tool.h"
#include "tree_signature.h"

namespace {

using namespace testing_support;

// The test name of a case: the package or codec it is about.
std::string ParamName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

class TovReleasePairTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TovReleasePairTest, PackageTurnsOldTreeIntoNewTree) {
  const ReleasePair pair = FindReleasePair(GetParam());
  ASSERT_EQ(pair.error, "");
  const std::string &old_tree = pair.old_tree, &new_tree = pair.new_tree;

  TempDir work;
  RunResult r = Tov({"package", old_tree, new_tree, work / "update"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  RunOptions copy;
  ASSERT_EQ(RunProgram({"/bin/cp", "-a", old_tree, work / "install"}, copy).exit_code, 0);
  r = Tov({"verify", work / "update", work / "install"});
  EXPECT_EQ(r.exit_code, 0) << r.out;

  UpdaterRun slow;
  slow.timeout_seconds = 300;
  RunUpdater(work / "update", work / "install", slow);
  EXPECT_EQ(UpdateStatus(work / "update"), "succeeded\n") << ReadFile(work / "update/update.log");
  EXPECT_TRUE(Sign(work / "install") == Sign(new_tree)) << "the updated tree differs from " << new_tree;
}

INSTANTIATE_TEST_SUITE_P(Debian, TovReleasePairTest,
                         ::testing::Values("libssl3", "libcurl4", "libc6", "git"), ParamName);

// The stored size and codec of each item, by name, from tov list --json.
std::map<std::string, std::pair<long, std::string>> ListItems(const std::string& archive) {
  std::map<std::string, std::pair<long, std::string>> items;
  RunResult r = Tov({"list", "--json", archive});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::regex entry("\"name\": \"([^\"]*)\", \"size\": ([0-9]+), \"codec\": \"?([a-z0-9]+)");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), entry), end; it != end; ++it) {
    items[(*it)[1]] = {std::stol((*it)[2]), (*it)[3]};
  }
  return items;
}

class TovCodecPairTest : public ::testing::TestWithParam<const char*> {};

// libc6 in each codec: every item is in the codec asked for, every patch item is no larger than
// the whole new file in the same codec (tov create makes that item as the package would), and
// the real updater applied to a copy of the old tree leaves exactly the new tree.
TEST_P(TovCodecPairTest, PackageInTheCodecTurnsOldTreeIntoNewTree) {
  const std::string codec = GetParam();
  const ReleasePair pair = FindReleasePair("libc6");
  ASSERT_EQ(pair.error, "");
  TempDir work;
  RunResult r = Tov({"package", "--codec", codec, pair.old_tree, pair.new_tree, work / "update"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const auto items = ListItems(work / "update/update.tov");
  ASSERT_GE(items.size(), 5u);
  int patches = 0;
  const std::string suffix = ".ktdiff";
  for (const auto& [name, item] : items) {
    const bool patch = name.size() > suffix.size() &&
                       name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    // With zstd, a patch may also be a KTDIFZ one, which is stored as it stands.
    if (codec == "xz" || (codec == "zstd" && !(patch && item.second == "stored"))) {
      EXPECT_EQ(item.second, codec) << name;
    }
    if (!patch) continue;
    ++patches;
    const std::string path = name.substr(0, name.size() - suffix.size());
    const std::string whole = work / ("whole-" + std::to_string(patches) + ".tov");
    ASSERT_EQ(Tov({"create", "--codec", codec, "-C", pair.new_tree, whole, path}).exit_code, 0);
    EXPECT_LE(item.first, ListItems(whole).at(path).first)
        << name << ": the patch item is larger than the whole new file in " << codec;
  }
  EXPECT_GT(patches, 0);

  ASSERT_EQ(RunProgram({"/bin/cp", "-a", pair.old_tree, work / "install"}).exit_code, 0);
  UpdaterRun slow;
  slow.timeout_seconds = 300;
  RunUpdater(work / "update", work / "install", slow);
  EXPECT_EQ(UpdateStatus(work / "update"), "succeeded\n") << ReadFile(work / "update/update.log");
  EXPECT_TRUE(Sign(work / "install") == Sign(pair.new_tree))
      << "the updated tree differs from " << pair.new_tree;
}

INSTANTIATE_TEST_SUITE_P(Debian, TovCodecPairTest, ::testing::Values("xz", "zstd", "smallest"),
                         ParamName);

// libssl3 with --codec smallest: its small changed files get KTDIFZ patches, stored items, and
// the real updater applies the package, unsigned and signed (with the key installed beside it),
// to a copy of the old tree, leaving exactly the new tree.
TEST(TovZstdDiffPairTest, StoredPatchesApplyUnsignedAndSigned) {
  const ReleasePair pair = FindReleasePair("libssl3");
  ASSERT_EQ(pair.error, "");
  TempDir work;
  RunResult r =
      Tov({"package", "--codec", "smallest", pair.old_tree, pair.new_tree, work / "package"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  int stored = 0;
  for (const auto& [name, item] : ListItems(work / "package/update.tov")) {
    if (item.second != "stored") continue;
    ++stored;
    EXPECT_EQ(name.substr(name.size() - 7), ".ktdiff") << name << ": only patches are stored";
  }
  EXPECT_GT(stored, 0);

  const std::string bin = work / "bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  WriteFile(bin + "/updater", ReadFile(UpdaterBinary()), 0755);
  const minisign_support::KeyPair keys = minisign_support::MakeKeyPair(work.path(), "release");
  WriteFile(bin + "/updater.pub", ReadFile(keys.public_key));
  for (bool with_signature : {false, true}) {
    SCOPED_TRACE(with_signature ? "signed" : "unsigned");
    const std::string tag = with_signature ? "signed" : "unsigned";
    const std::string update = work / ("update-" + tag), install = work / ("install-" + tag);
    ASSERT_EQ(mkdir(update.c_str(), 0755), 0);
    WriteFile(update + "/update.tov", ReadFile(work / "package/update.tov"));
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", pair.old_tree, install}).exit_code, 0);
    UpdaterRun run;
    run.timeout_seconds = 300;
    if (with_signature) {
      minisign_support::Sign(keys, update + "/update.tov", "release 3.0");
      run.binary = bin + "/updater";
    }
    RunUpdater(update, install, run);
    EXPECT_EQ(UpdateStatus(update), "succeeded\n") << ReadFile(update + "/update.log");
    if (with_signature) {
      EXPECT_NE(ReadFile(update + "/update.log").find("signature verified"), std::string::npos)
          << ReadFile(update + "/update.log");
    }
    EXPECT_TRUE(Sign(install) == Sign(pair.new_tree)) << "the updated tree differs";
  }
}

class TovReleaseVersionsTest : public ::testing::TestWithParam<const char*> {};

// The newest version released from every other one, signed: each package applied by the real
// updater (with the key installed) to a copy of each version it is for gives the newest tree
// exactly, and a second run writes the same bytes.
TEST_P(TovReleaseVersionsTest, ReleaseFromEveryEarlierVersion) {
  const ReleaseVersions found = FindReleaseVersions(GetParam());
  ASSERT_EQ(found.error, "");
  std::vector<release_check::Version> versions;
  for (size_t i = 0; i < found.versions.size(); ++i) {
    versions.push_back({found.versions[i], found.trees[i]});
  }
  std::sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
    return CompareVersions(a.version.c_str(), b.version.c_str()) < 0;
  });
  const release_check::Version release = versions.back();
  versions.pop_back();
  ASSERT_FALSE(versions.empty());

  TempDir work;
  const minisign_support::KeyPair keys = minisign_support::MakeKeyPair(work.path(), "release");
  const PinnedIssueTime pinned;  // the feed's signature holds its issue time
  auto run = [&](const std::string& out) {
    std::vector<std::string> args = {"release", "--name", GetParam(), "--sign", keys.secret_key,
                                     "-j", "2", release.version, release.tree, out};
    for (const auto& b : versions) args.insert(args.end(), {b.version, b.tree});
    return Tov(args);
  };
  RunResult r = run(work / "out");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::cout << r.out;  // the sizes, for the record
  release_check::Feed feed;
  release_check::CheckRelease(work / "out", GetParam(), release, versions, &keys, &feed);
  EXPECT_EQ(feed.packages.size(), versions.size() + 1)
      << "every delta of these releases is far smaller than the full package";

  r = run(work / "again");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const std::string& name : release_check::DirectoryNames(work / "out")) {
    EXPECT_TRUE(ReadFile(work / ("again/" + name)) == ReadFile(work / ("out/" + name)))
        << name << " differs between two runs";
  }
}

INSTANTIATE_TEST_SUITE_P(Debian, TovReleaseVersionsTest,
                         ::testing::Values("libssl3", "libcurl4", "libc6", "git"), ParamName);

// Every version of libssl3 released in turn, signed, each from the version before it and the
// directories of every earlier release: the newest release lists a chain of deltas for the oldest
// version, and the real updater (with the key) applying its links one per run to a copy of the
// oldest tree leaves exactly the newest. The sizes go to standard output for the record: the
// chain against the full package and against the direct delta that a release given the oldest
// tree makes.
TEST(TovReleaseChainTest, TheOldestVersionReachesTheNewestThroughEveryRelease) {
  const ReleaseVersions found = FindReleaseVersions("libssl3");
  ASSERT_EQ(found.error, "");
  std::vector<release_check::Version> versions;
  for (size_t i = 0; i < found.versions.size(); ++i) {
    versions.push_back({found.versions[i], found.trees[i]});
  }
  std::sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
    return CompareVersions(a.version.c_str(), b.version.c_str()) < 0;
  });
  ASSERT_GE(versions.size(), 3u);
  const size_t n = versions.size();

  TempDir work;
  const minisign_support::KeyPair keys = minisign_support::MakeKeyPair(work.path(), "release");
  const PinnedIssueTime pinned;
  std::vector<std::string> outs;
  RunResult r;
  for (size_t i = 0; i < n; ++i) {
    outs.push_back(work / ("out-" + std::to_string(i)));
    std::vector<std::string> args = {"release", "-q", "--name", "libssl3", "--sign",
                                     keys.secret_key, "-j", "2"};
    for (size_t j = 0; j < i; ++j) args.insert(args.end(), {"--previous", outs[j]});
    args.insert(args.end(), {versions[i].version, versions[i].tree, outs.back()});
    if (i > 0) args.insert(args.end(), {versions[i - 1].version, versions[i - 1].tree});
    r = Tov(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::cout << r.out;
  ASSERT_NE(r.out.find("chain from " + versions[0].version + ": "), std::string::npos) << r.out;

  // The links, applied one per run of the updater, as the client hands them over.
  const std::string bin = work / "bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(RunProgram({"/bin/cp", UpdaterBinary(), bin + "/updater"}).exit_code, 0);
  ASSERT_EQ(RunProgram({"/bin/cp", keys.public_key, bin + "/updater.pub"}).exit_code, 0);
  const std::string install = work / "install";
  ASSERT_EQ(RunProgram({"/bin/cp", "-a", versions[0].tree, install}).exit_code, 0);
  uint64_t chain_size = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    const std::string link = outs[n - 1] + "/libssl3-" + versions[i].version + "-to-" +
                             versions[i + 1].version + ".tov";
    SCOPED_TRACE(link);
    chain_size += ReadFile(link).size();
    const std::string update = work / ("update-" + std::to_string(i));
    ASSERT_EQ(mkdir(update.c_str(), 0755), 0);
    ASSERT_EQ(RunProgram({"/bin/cp", link, update + "/update.tov"}).exit_code, 0);
    ASSERT_EQ(RunProgram({"/bin/cp", link + ".minisig", update + "/update.tov.minisig"}).exit_code,
              0);
    RunOptions in_install;
    in_install.cwd = install;
    in_install.timeout_seconds = 300;
    r = RunProgram({bin + "/updater", update, "0"}, in_install);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(ReadFile(update + "/update.status"), "succeeded\n") << ReadFile(update + "/update.log");
    EXPECT_EQ(ReadFile(install + "/.updater-version"),
              "app=libssl3 version=" + versions[i + 1].version + "\n");
  }
  ASSERT_EQ(unlink((install + "/.updater-version").c_str()), 0);
  EXPECT_TRUE(Sign(install) == Sign(versions[n - 1].tree)) << "the chain does not give the newest";

  // The direct delta, for comparison.
  std::vector<std::string> args = {"release", "-q", "--name", "libssl3", "-j", "2",
                                   versions[n - 1].version, versions[n - 1].tree, work / "direct"};
  for (size_t i = 0; i + 1 < n; ++i) args.insert(args.end(), {versions[i].version, versions[i].tree});
  r = Tov(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string last = versions[n - 1].version;
  const size_t full = ReadFile(outs[n - 1] + "/libssl3-" + last + "-full.tov").size();
  const size_t direct =
      ReadFile(work / ("direct/libssl3-" + versions[0].version + "-to-" + last + ".tov")).size();
  std::cout << "chain " << versions[0].version << " -> " << last << ": " << chain_size
            << " bytes; full package " << full << " bytes; direct delta " << direct << " bytes\n";
  EXPECT_LT(chain_size * 100, full * 70);
}

}  // namespace
