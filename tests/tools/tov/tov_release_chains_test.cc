// tov release --previous: the chains it lists stay within what a client reads (a feed that lists
// one chain too long is refused whole, by every installation, even those that a delta serves),
// and are only for installations that may update to the release. Each feed is read by the
// client library.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "tov_tool.h"
#include "updater_client.h"

namespace {

using namespace testing_support;

std::string Version(int i) { return "1." + std::to_string(i); }

// A file that no codec shrinks, so that the full package is large beside a delta.
std::string RandomBytes(size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// Releases 1.1 to 1.34, each changing one small file beside a large one that stays: each delta is
// a tiny share of the full package, so a chain through all of them is still worth listing. The
// last release is given every earlier release directory, and its chain from 1.1 would need 33
// links.
TEST(TovReleaseChainsTest, ChainsStayWithinWhatAClientReads) {
  constexpr int kReleases = 34;
  TempDir work;
  const std::string large = RandomBytes(20000);
  std::vector<std::string> trees, outs;
  for (int i = 1; i <= kReleases; ++i) {
    trees.push_back(work / ("tree-" + Version(i)));
    WriteFile(trees.back() + "/large.bin", large);
    WriteFile(trees.back() + "/version.txt", "version " + Version(i) + "\n");
    outs.push_back(work / ("release-" + Version(i)));
    std::vector<std::string> args = {"release", "-q", "--name", "demo"};
    if (i == kReleases) {
      for (int j = 0; j + 1 < kReleases; ++j) args.insert(args.end(), {"--previous", outs[j]});
    }
    args.insert(args.end(), {Version(i), trees.back(), outs.back()});
    if (i > 1) args.insert(args.end(), {Version(i - 1), trees[trees.size() - 2]});
    const RunResult r = Tov(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (i == kReleases) {
      EXPECT_NE(r.out.find("chain from 1.2: 1.2 > 1.3"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("no chain from 1.1: it would have more than 32 links"),
                std::string::npos)
          << r.out;
    }
  }

  updater_feed* feed = nullptr;
  updater_error err = UPDATER_ERROR_INIT;
  ASSERT_EQ(updater_feed_open((outs.back() + "/release.json").c_str(), "demo", &feed, &err),
            UPDATER_OK)
      << err.message;
  EXPECT_EQ(updater_feed_chain_length(feed, "1.2"), 32u);
  EXPECT_EQ(updater_feed_chain_length(feed, "1.1"), 0u);
  const updater_package* package = nullptr;
  ASSERT_EQ(updater_feed_find(feed, "1.1", &package, &err), UPDATER_OK) << err.message;
  EXPECT_EQ(package->kind, UPDATER_PACKAGE_FULL);
  updater_feed_free(feed);
}

// With --minimum-version, the versions older than it get no chain: their installations are told
// that they cannot update to the release, so the chain's links would be published for no one.
TEST(TovReleaseChainsTest, NoChainFromBelowTheMinimumVersion) {
  TempDir work;
  const std::string large = RandomBytes(20000);
  std::vector<std::string> trees, outs;
  for (int i = 1; i <= 4; ++i) {
    trees.push_back(work / ("tree-" + Version(i)));
    WriteFile(trees.back() + "/large.bin", large);
    WriteFile(trees.back() + "/version.txt", "version " + Version(i) + "\n");
    outs.push_back(work / ("release-" + Version(i)));
    std::vector<std::string> args = {"release", "-q", "--name", "demo"};
    if (i == 4) {
      args.insert(args.end(), {"--minimum-version", "1.2"});
      for (int j = 0; j < 3; ++j) args.insert(args.end(), {"--previous", outs[j]});
    }
    args.insert(args.end(), {Version(i), trees.back(), outs.back()});
    if (i > 1) args.insert(args.end(), {Version(i - 1), trees[trees.size() - 2]});
    const RunResult r = Tov(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  updater_feed* feed = nullptr;
  updater_error err = UPDATER_ERROR_INIT;
  ASSERT_EQ(updater_feed_open((outs.back() + "/release.json").c_str(), "demo", &feed, &err),
            UPDATER_OK)
      << err.message;
  EXPECT_EQ(updater_feed_chain_length(feed, "1.2"), 2u);
  EXPECT_EQ(updater_feed_chain_length(feed, "1.1"), 0u);
  updater_feed_free(feed);
  EXPECT_TRUE(FileExists(outs.back() + "/demo-1.2-to-1.3.tov"));
  EXPECT_FALSE(FileExists(outs.back() + "/demo-1.1-to-1.2.tov"));
}

}  // namespace
