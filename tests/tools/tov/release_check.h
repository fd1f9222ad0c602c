// Checking what tov release wrote, with independent tools: the feed read with jq, the sizes and
// SHA-256 of the files it names (sha256sum), their signatures and trusted comments (the real
// minisign), and every package applied by the real updater to a copy of each version it is for.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/release_comment.h"
#include "minisign_support.h"
#include "test_support.h"
#include "tov_tool.h"
#include "tree_signature.h"

namespace release_check {

using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;

// A program found in PATH; fails the test when it is not installed.
inline std::string Program(const std::string& name, const char* package) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  ADD_FAILURE() << name << " is not installed (Debian package " << package << ")";
  return "/usr/bin/" + name;
}

struct FeedPackage {
  std::string kind, base, file, sha256, signature;  // base and signature: "null" for JSON null
  uint64_t size = 0;
};

struct Feed {
  std::string format, format_version, app, version;
  std::vector<FeedPackage> packages;
};

// Reads a release feed with jq, which also refuses anything that is not JSON.
inline Feed ReadFeed(const std::string& path) {
  Feed feed;
  RunResult r = RunProgram({Program("jq", "jq"), "-r",
                            ".format, .format_version, .app, .version, (.packages | length)",
                            path});
  EXPECT_EQ(r.exit_code, 0) << "jq cannot read " << path << ": " << r.err;
  std::istringstream head(r.out);
  size_t count = 0;
  head >> feed.format >> feed.format_version >> feed.app >> feed.version >> count;
  r = RunProgram({Program("jq", "jq"), "-r",
                  ".packages[] | [.kind, (.base // \"null\"), .file, .size, .sha256, "
                  "(.signature // \"null\")] | @tsv",
                  path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::istringstream rows(r.out);
  for (std::string row; std::getline(rows, row);) {
    std::istringstream fields(row);
    FeedPackage p;
    fields >> p.kind >> p.base >> p.file >> p.size >> p.sha256 >> p.signature;
    feed.packages.push_back(p);
  }
  EXPECT_EQ(feed.packages.size(), count) << ReadFile(path);
  return feed;
}

inline std::string Sha256(const std::string& path) {
  RunResult r = RunProgram({Program("sha256sum", "coreutils"), path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, r.out.find(' '));
}

// The names in a directory, dot files included.
inline std::set<std::string> DirectoryNames(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
  }
  return names;
}

struct Version {
  std::string version, tree;
};

// Applies `package` (with its signature, when there is one) to a copy of `base_tree` with the
// updater at `updater`, and expects exactly `new_tree`. An empty `base_tree` is an empty
// installation.
inline void ApplyAndCompare(const std::string& updater, const std::string& package,
                            const std::string& signature, const std::string& base_tree,
                            const std::string& new_tree, const std::string& what) {
  SCOPED_TRACE(what);
  testing_support::TempDir work;
  if (base_tree.empty()) {
    ASSERT_EQ(mkdir((work / "install").c_str(), 0755), 0);
  } else {
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", base_tree, work / "install"}).exit_code, 0);
  }
  ASSERT_EQ(mkdir((work / "update").c_str(), 0755), 0);
  ASSERT_EQ(RunProgram({"/bin/cp", package, work / "update/update.tov"}).exit_code, 0);
  if (!signature.empty()) {
    ASSERT_EQ(RunProgram({"/bin/cp", signature, work / "update/update.tov.minisig"}).exit_code, 0);
  }
  testing_support::RunOptions in_install;
  in_install.cwd = work / "install";
  in_install.timeout_seconds = 300;
  RunResult r = RunProgram({updater, work / "update", "0"}, in_install);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(ReadFile(work / "update/update.status"), "succeeded\n")
      << ReadFile(work / "update/update.log");
  // A signed update records the version it installed, as the last change of the update.
  const std::string record = work / "install/.updater-version";
  if (!signature.empty()) {
    EXPECT_EQ(ReadFile(record).compare(0, 4, "app="), 0) << "no version record: " << ReadFile(record);
    ASSERT_EQ(unlink(record.c_str()), 0);
  }
  EXPECT_TRUE(Sign(work / "install") == Sign(new_tree)) << "the updated tree differs from " << new_tree;
}

// One package of a feed: its file, its signature and its trusted comment, and the new tree it
// gives when the updater at `updater` applies it to a copy of each version it is for.
inline void CheckPackage(const std::string& out, const std::string& app, const Version& release,
                         const std::vector<Version>& bases,
                         const minisign_support::KeyPair* keys, const std::string& updater,
                         const FeedPackage& p) {
  SCOPED_TRACE(p.file);
  const std::string path = out + "/" + p.file;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0) << "the feed names a missing file";
  EXPECT_EQ(p.size, static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(p.sha256, Sha256(path));

  std::string base_tree;
  if (p.kind == "full") {
    EXPECT_EQ(p.base, "null");
  } else {
    bool found = false;
    for (const Version& b : bases) {
      if (b.version == p.base) base_tree = b.tree, found = true;
    }
    ASSERT_TRUE(found) << "a delta from an unknown version " << p.base;
  }

  std::string signature;
  if (keys) {
    EXPECT_EQ(p.signature, p.file + ".minisig");
    signature = out + "/" + p.signature;
    RunResult v = RunProgram({minisign_support::MinisignProgram(), "-V", "-p", keys->public_key,
                              "-m", path, "-x", signature});
    EXPECT_EQ(v.exit_code, 0) << "minisign refuses the signature: " << v.err << v.out;
    const std::string marker = "Trusted comment: ";
    size_t at = v.out.find(marker);
    ASSERT_NE(at, std::string::npos) << v.out;
    std::string comment = v.out.substr(at + marker.size());
    comment = comment.substr(0, comment.find('\n'));
    ReleaseComment read;
    const char* why = "";
    ASSERT_TRUE(ParseReleaseComment(comment.data(), comment.size(), &read, &why))
        << comment << ": " << why;
    EXPECT_STREQ(read.app, app.c_str());
    EXPECT_STREQ(read.version, release.version.c_str());
    EXPECT_EQ(read.kind, p.kind == "full" ? ReleaseKind::kFull : ReleaseKind::kDelta);
    EXPECT_STREQ(read.base, p.kind == "full" ? "" : p.base.c_str());
  } else {
    EXPECT_EQ(p.signature, "null");
  }

  if (p.kind == "delta") {
    ApplyAndCompare(updater, path, signature, base_tree, release.tree, "from " + p.base);
  } else if (bases.empty()) {
    ApplyAndCompare(updater, path, signature, "", release.tree, "from nothing");
  } else {
    for (const Version& b : bases) {
      ApplyAndCompare(updater, path, signature, b.tree, release.tree, "full from " + b.version);
    }
  }
}

// The trusted comment of `signature` (default: OUT/release.json.minisig), checked by minisign
// against the public key of `keys` over OUT/release.json, read as a feed comment.
inline FeedComment CheckFeedSignature(const std::string& out, const minisign_support::KeyPair& keys,
                                      std::string signature = "") {
  if (signature.empty()) signature = out + "/release.json.minisig";
  FeedComment read;
  RunResult v = RunProgram({minisign_support::MinisignProgram(), "-V", "-p", keys.public_key,
                            "-m", out + "/release.json", "-x", signature});
  EXPECT_EQ(v.exit_code, 0) << "minisign refuses the feed's signature: " << v.err << v.out;
  const std::string marker = "Trusted comment: ";
  size_t at = v.out.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << v.out;
    return read;
  }
  std::string comment = v.out.substr(at + marker.size());
  comment = comment.substr(0, comment.find('\n'));
  const char* why = "";
  EXPECT_TRUE(ParseFeedComment(comment.data(), comment.size(), &read, &why))
      << comment << ": " << why;
  return read;
}

// Checks the release tov release wrote into `out` for `release` and its earlier versions `bases`:
// the feed lists the full package first, then deltas for some of the bases, newest first; each
// package is checked by CheckPackage, with the updater taking the signature when `keys` are
// given; nothing else is left in `out`. The feed is stored in *feed.
inline void CheckRelease(const std::string& out, const std::string& app, const Version& release,
                         const std::vector<Version>& bases,
                         const minisign_support::KeyPair* keys, Feed* feed) {
  *feed = ReadFeed(out + "/release.json");
  EXPECT_EQ(feed->format, "tov-release-feed");
  EXPECT_EQ(feed->format_version, "1");
  EXPECT_EQ(feed->app, app);
  EXPECT_EQ(feed->version, release.version);
  ASSERT_FALSE(feed->packages.empty()) << "the feed lists no package";

  // The updater that applies them: with the public key beside a copy of it when signed.
  testing_support::TempDir bin;
  std::string updater = testing_support::UpdaterBinary();
  if (keys) {
    ASSERT_EQ(RunProgram({"/bin/cp", updater, bin / "updater"}).exit_code, 0);
    ASSERT_EQ(RunProgram({"/bin/cp", keys->public_key, bin / "updater.pub"}).exit_code, 0);
    updater = bin / "updater";
  }

  std::set<std::string> expected_names = {"release.json"};
  for (size_t i = 0; i < feed->packages.size(); ++i) {
    const FeedPackage& p = feed->packages[i];
    expected_names.insert(p.file);
    if (keys) expected_names.insert(p.file + ".minisig");
    EXPECT_EQ(p.kind, i == 0 ? "full" : "delta") << p.file << ": the full package comes first";
    if (i > 1) {
      EXPECT_GT(CompareVersions(feed->packages[i - 1].base.c_str(), p.base.c_str()), 0)
          << p.file << ": deltas are listed newest base first";
    }
    CheckPackage(out, app, release, bases, keys, updater, p);
  }
  if (keys) {
    // The feed's own signature, checked by minisign, with its application, version and times.
    expected_names.insert("release.json.minisig");
    const FeedComment comment = CheckFeedSignature(out, *keys);
    EXPECT_STREQ(comment.app, app.c_str());
    EXPECT_STREQ(comment.version, release.version.c_str());
    EXPECT_GT(comment.expires, comment.issued);
  }
  EXPECT_EQ(DirectoryNames(out), expected_names) << "what " << out << " holds";
}

inline Feed CheckRelease(const std::string& out, const std::string& app, const Version& release,
                         const std::vector<Version>& bases,
                         const minisign_support::KeyPair* keys) {
  Feed feed;
  CheckRelease(out, app, release, bases, keys, &feed);
  return feed;
}

}  // namespace release_check
