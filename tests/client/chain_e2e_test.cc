// Chains of deltas from the release to the installation: four releases made one after another by
// the real tov (each given the directories of the earlier ones), published with tov publish,
// served over HTTP on 127.0.0.1, and an installation of the first one brought to the last by
// updatectl and the real updater through deltas only, one link per run, signed and unsigned.
// Then what is refused: a chain that would not be clearly smaller than the full package, a
// tampered link at release, and a link offered where the feed does not list it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "client_support.h"
#include "test_support.h"
#include "updater_client.h"

namespace {

using namespace testing_support;
using namespace client_support;

const char* const kVersions[] = {"1.0", "2.0", "3.0", "4.0"};

RunResult Run(std::vector<std::string> args) {
  RunOptions options;
  options.timeout_seconds = 300;
  return RunProgram(args, options);
}

RunResult Tov(std::vector<std::string> args) {
  args.insert(args.begin(), TovProgram());
  return Run(args);
}

RunResult Updatectl(std::vector<std::string> args) {
  args.insert(args.begin(), client_support::Updatectl());
  return Run(args);
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// The trees of the four versions: the example application with two files of random bytes (so
// that the full package is large). With `small_steps`, each version changes a few bytes of one of
// them; otherwise 2.0 replaces the first and 3.0 the second (deltas of half the full package), and
// 4.0 changes a few bytes only.
std::vector<std::string> MakeTrees(const TempDir& work, bool small_steps) {
  std::vector<std::string> trees;
  std::string a = RandomBytes(60000, 1), b = RandomBytes(60000, 2);
  for (int i = 0; i < 4; ++i) {
    const std::string tree = MakeTree(work / (std::string("tree-") + kVersions[i]), kVersions[i],
                                      "1.0");
    if (small_steps || i == 3) {
      if (i > 0) a.replace(static_cast<size_t>(1000 * i), 40, std::string(40, 'a' + i));
    } else if (i == 1) {
      a = RandomBytes(60000, 3);
    } else if (i == 2) {
      b = RandomBytes(60000, 4);
    }
    WriteFile(tree + "/lib/data-a.bin", a);
    WriteFile(tree + "/lib/data-b.bin", b);
    if (i >= 2) WriteFile(tree + "/share/since-3.0.txt", "a file that 3.0 added\n");
    trees.push_back(tree);
  }
  unlink((trees[0] + "/share/new-feature.txt").c_str());
  return trees;
}

// The four releases, each made with the directories of the ones before it, the key's when
// `secret_key` is given. Returns their directories.
std::vector<std::string> MakeReleases(const TempDir& work, const std::vector<std::string>& trees,
                                      const std::string& secret_key, RunResult* last) {
  std::vector<std::string> outs;
  for (int i = 0; i < 4; ++i) {
    outs.push_back(work / (std::string("release-") + kVersions[i]));
    std::vector<std::string> args = {"release", "-q", "--name", "greeter"};
    if (!secret_key.empty()) args.insert(args.end(), {"--sign", secret_key});
    for (int j = 0; j < i; ++j) args.insert(args.end(), {"--previous", outs[j]});
    args.insert(args.end(), {kVersions[i], trees[i], outs.back()});
    if (i > 0) args.insert(args.end(), {kVersions[i - 1], trees[i - 1]});
    *last = Tov(args);
    EXPECT_EQ(last->exit_code, 0) << last->err;
  }
  return outs;
}

std::string Size(const std::string& path) { return std::to_string(ReadFile(path).size()); }

class ChainTest : public ::testing::TestWithParam<bool> {};

// 1.0 -> 2.0 -> 3.0 -> 4.0 through the links of the 4.0 feed: each link fetched once, the full
// package never, every run of the updater a success, the installation at each step exactly that
// release and at the end exactly 4.0.
TEST_P(ChainTest, AnInstallationFollowsTheChainThroughDeltasOnly) {
  const bool signed_release = GetParam();
  TempDir work;
  const std::vector<std::string> trees = MakeTrees(work, true);
  minisign_support::KeyPair keys;
  if (signed_release) keys = minisign_support::MakeKeyPair(work.path(), "release");
  RunResult r;
  const std::vector<std::string> outs =
      MakeReleases(work, trees, signed_release ? keys.secret_key : "", &r);
  const std::string& out = outs[3];
  EXPECT_NE(r.out.find("chain from 1.0: 1.0 > 2.0 > 3.0 > 4.0, 3 links"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("chain from 2.0: 2.0 > 3.0 > 4.0, 2 links"), std::string::npos) << r.out;
  // The links are the earlier releases' own packages, byte for byte, with their signatures.
  const std::vector<std::string> links = {"greeter-1.0-to-2.0.tov", "greeter-2.0-to-3.0.tov",
                                          "greeter-3.0-to-4.0.tov"};
  EXPECT_EQ(ReadFile(out + "/" + links[0]), ReadFile(outs[1] + "/" + links[0]));
  EXPECT_EQ(ReadFile(out + "/" + links[1]), ReadFile(outs[2] + "/" + links[1]));
  if (signed_release) {
    EXPECT_EQ(ReadFile(out + "/" + links[0] + ".minisig"),
              ReadFile(outs[1] + "/" + links[0] + ".minisig"));
  }

  // Published over the directory that served 3.0, pruning at once: the 3.0 release's delta stays,
  // since the new feed lists it as a link; its full package goes.
  const std::string served = work / "served";
  mkdir(served.c_str(), 0755);
  r = Tov({"publish", outs[2], served});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = Tov({"publish", "--prune-after", "0", out, served});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const std::string& link : links) EXPECT_TRUE(FileExists(served + "/" + link)) << link;
  EXPECT_FALSE(FileExists(served + "/greeter-3.0-full.tov"));

  HttpServer server(served);
  const std::string feed = server.Url("release.json");
  const std::string install = MakeInstallation(work / "install", trees[0],
                                               signed_release ? keys.public_key : "");
  const std::string update = work / "update";
  std::vector<std::string> key;
  if (signed_release) key = {"--key", keys.public_key};
  uint64_t chain_size = 0;
  for (const std::string& link : links) chain_size += ReadFile(out + "/" + link).size();

  for (int step = 0; step < 3; ++step) {
    const std::string from = kVersions[step], to = kVersions[step + 1];
    SCOPED_TRACE(from + " -> " + to);
    // What an application at `from` sees: the link to the next version, and the chain.
    std::vector<std::string> check = {"check", "--update-dir", update};
    check.insert(check.end(), key.begin(), key.end());
    check.insert(check.end(), {"greeter", from, feed});
    r = Updatectl(check);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string expected = "update greeter " + from + " " + to + " delta " + links[step] + " " +
                           Size(out + "/" + links[step]) + "\n";
    if (step == 0) {
      expected += "chain greeter 1.0 4.0 3 " + std::to_string(chain_size) +
                  " 1.0>2.0 2.0>3.0 3.0>4.0\n";
    } else if (step == 1) {
      expected += "chain greeter 2.0 4.0 2 " +
                  std::to_string(chain_size - ReadFile(out + "/" + links[0]).size()) +
                  " 2.0>3.0 3.0>4.0\n";
    }
    EXPECT_EQ(r.out, expected);

    std::vector<std::string> download = {"download"};
    download.insert(download.end(), key.begin(), key.end());
    download.insert(download.end(), {"greeter", from, feed, update});
    r = Updatectl(download);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "downloaded greeter " + from + " " + to + "\n");
    EXPECT_EQ(r.err, "");

    // Handed to the updater; the restart command reports and cleans, as an application would.
    const std::string report = work / ("report-" + to);
    r = RunAll({"/bin/sh", "-c",
                "\"$0\" apply \"$1\" \"$2\" \"$3\" \"$3\" /bin/sh -c '\"$0\" status --clean "
                "\"$1\" \"$2\" > \"$3\"' \"$0\" \"$2\" \"$3\" \"$4\"",
                client_support::Updatectl(), install + "/updater", update, install, report});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Without a signature the outcome names no version.
    EXPECT_EQ(ReadFile(report), signed_release ? "succeeded\nThe update to version " + to +
                                                     " succeeded.\n"
                                               : "succeeded\nThe update succeeded.\n")
        << ReadFile(update + "/update.log.1");
    EXPECT_TRUE(SameFiles(install, trees[step + 1]));
  }
  r = Updatectl({"check", "greeter", "4.0", feed});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "up-to-date greeter 4.0 4.0\n");
  if (signed_release) {
    EXPECT_EQ(ReadFile(install + "/.updater-version"), "app=greeter version=4.0\n");
  }

  // Each link fetched once (with its signature when signed), the full package never.
  int fetched[3] = {0, 0, 0};
  for (const std::string& line : server.RequestLines()) {
    EXPECT_EQ(line.find("GET /greeter-4.0-full.tov"), std::string::npos) << line;
    for (int i = 0; i < 3; ++i) {
      if (line.find("GET /" + links[i] + " ") == 0) ++fetched[i];
    }
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetched[i], 1) << links[i] << "\n" << server.Requests();
}

INSTANTIATE_TEST_SUITE_P(SignedAndUnsigned, ChainTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Signed" : "Unsigned");
                         });

// A chain is listed only when its links are under 70% of the full package: from 2.0 (half the
// full package and a few bytes) it is, from 1.0 (the whole of it, in two halves) it is not, and
// an installation of 1.0 gets the full package. A tampered link is not used at all.
TEST(ChainReleaseTest, ListsOnlyClearlySmallerChainsOfSoundLinks) {
  TempDir work;
  const std::vector<std::string> trees = MakeTrees(work, false);
  RunResult r;
  const std::vector<std::string> outs = MakeReleases(work, trees, "", &r);
  EXPECT_NE(r.out.find("chain from 2.0: 2.0 > 3.0 > 4.0, 2 links"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("  chain from 1.0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no chain from 1.0: its 3 links are "), std::string::npos) << r.out;
  r = Updatectl({"check", "greeter", "1.0", outs[3] + "/release.json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("update greeter 1.0 4.0 full greeter-4.0-full.tov "), 0u) << r.out;
  r = Updatectl({"check", "greeter", "2.0", outs[3] + "/release.json"});
  EXPECT_EQ(r.out.find("update greeter 2.0 3.0 delta greeter-2.0-to-3.0.tov "), 0u) << r.out;

  // The 3.0 release's delta changed after it was released: 4.0 lists no chain through it.
  const std::string tampered = work / "tampered";
  CopyTree(outs[2], tampered);
  std::string bytes = ReadFile(tampered + "/greeter-2.0-to-3.0.tov");
  bytes[bytes.size() / 2] ^= 1;
  WriteFile(tampered + "/greeter-2.0-to-3.0.tov", bytes);
  r = Tov({"release", "-q", "--name", "greeter", "--previous", outs[1], "--previous", tampered,
           "4.0", trees[3], work / "again", "3.0", trees[2]});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("the link greeter-2.0-to-3.0.tov is not used: " + tampered +
                       "/greeter-2.0-to-3.0.tov is not the package that"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(work / "again/release.json").find("\"chains\""), std::string::npos);
  EXPECT_FALSE(FileExists(work / "again/greeter-2.0-to-3.0.tov"));

  // Directories that are no earlier release of this application stop the release before
  // anything is written.
  struct Refusal {
    std::string previous;
    std::vector<std::string> options;
    const char* words;
  };
  const std::vector<Refusal> refusals = {
      {outs[3], {}, "is the release of 4.0, which is not older than 4.0"},
      {outs[1], {"--name", "other"}, "is the release feed of \"greeter\", not of \"other\""},
      {trees[0], {}, "can't read the earlier release's feed"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.words);
    std::vector<std::string> args = {"release", "-q", "--previous", refusal.previous};
    args.insert(args.end(), refusal.options.begin(), refusal.options.end());
    if (refusal.options.empty()) args.insert(args.end(), {"--name", "greeter"});
    args.insert(args.end(), {"4.0", trees[3], work / "refused", "3.0", trees[2]});
    r = Tov(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(refusal.words), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(work / "refused/release.json"));
  }
}

// The client takes a link only as the first link of the chain listed for the installed version,
// and with a key only with the versions its signature names: a link of another version listed as
// the feed's own delta, or in the chain of another base, is refused before a byte of it is
// fetched, and the full package is fetched instead; a link that is not first is no package to
// download.
TEST(ChainClientTest, ALinkIsTakenOnlyWhereTheFeedListsIt) {
  TempDir work;
  const std::vector<std::string> trees = MakeTrees(work, true);
  const minisign_support::KeyPair keys = minisign_support::MakeKeyPair(work.path(), "release");
  RunResult r;
  const std::vector<std::string> outs = MakeReleases(work, trees, keys.secret_key, &r);
  const std::string served = work / "served";
  CopyTree(outs[3], served);
  const std::string feed_text = ReadFile(served + "/release.json");

  // The feed as published, read with the key: link 0 of the chain from 1.0 downloads.
  updater_error err = UPDATER_ERROR_INIT;
  updater_feed* feed = nullptr;
  ASSERT_EQ(updater_feed_open((served + "/release.json").c_str(), "greeter", &feed, &err),
            UPDATER_OK)
      << err.message;
  const updater_package* package = nullptr;
  ASSERT_EQ(updater_feed_find(feed, "1.0", &package, &err), UPDATER_OK);
  ASSERT_NE(package, nullptr);
  EXPECT_STREQ(package->version, "2.0");
  EXPECT_STREQ(package->base, "1.0");
  ASSERT_EQ(updater_feed_chain_length(feed, "1.0"), 3u);
  EXPECT_EQ(updater_feed_chain_link(feed, "1.0", 0), package);
  EXPECT_EQ(updater_feed_chain_length(feed, "3.0"), 0u);
  const updater_package* second = updater_feed_chain_link(feed, "1.0", 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(updater_download(feed, second, (work / "u0").c_str(), keys.public_key.c_str(),
                             nullptr, nullptr, &err),
            UPDATER_ERR_ARGUMENT);
  EXPECT_EQ(updater_download(feed, package, (work / "u1").c_str(), keys.public_key.c_str(),
                             nullptr, nullptr, &err),
            UPDATER_OK)
      << err.message;
  EXPECT_EQ(ReadFile(work / "u1/update.tov"), ReadFile(served + "/greeter-1.0-to-2.0.tov"));
  updater_feed_free(feed);

  // Misplaced links, in feeds edited on the way (not the signed feed: the package's own
  // signature is what must refuse them here).
  struct Case {
    const char* what;
    const char* installed;
    std::string listed;  // the package the feed lists for `installed`, replaced by the link
  };
  const std::string link = "greeter-1.0-to-2.0.tov";
  // The file, size and sha256 lines of the first entry that names `file`, and its signature.
  auto entry_of = [&](const std::string& file) {
    const size_t at = feed_text.find("\"file\": \"" + file + "\"");
    const size_t end = feed_text.find("\n", feed_text.find("\"signature\"", at));
    return feed_text.substr(at, end - at);
  };
  const std::vector<Case> cases = {
      {"a link of 1.0 as the feed's own delta from 3.0", "3.0", "greeter-3.0-to-4.0.tov"},
      {"a link of 1.0 as the first link of the chain from 2.0", "2.0", "greeter-2.0-to-3.0.tov"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = feed_text;
    const std::string from = entry_of(c.listed);
    const std::string to = entry_of(link);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    // A chain's size is the sum of its links': kept true, or the feed is refused as a whole.
    const std::string head = "\"base\": \"2.0\",\n      \"size\": ";
    const size_t size_at = text.find(head);
    if (std::string(c.installed) == "2.0" && size_at != std::string::npos) {
      const size_t number = size_at + head.size(), comma = text.find(',', number);
      const uint64_t sum = std::stoull(text.substr(number, comma - number)) -
                           ReadFile(served + "/" + c.listed).size() +
                           ReadFile(served + "/" + link).size();
      text.replace(number, comma - number, std::to_string(sum));
    }
    const std::string dir = work / "edited";
    RunProgram({"/bin/rm", "-rf", dir});
    CopyTree(served, dir);
    WriteFile(dir + "/release.json", text);
    ASSERT_EQ(updater_feed_open((dir + "/release.json").c_str(), "greeter", &feed, &err),
              UPDATER_OK)
        << err.message;
    ASSERT_EQ(updater_feed_find(feed, c.installed, &package, &err), UPDATER_OK);
    ASSERT_STREQ(package->file, link.c_str());
    updater_download_result result = UPDATER_DOWNLOAD_RESULT_INIT;
    const std::string update = work / "u-edited";
    RunProgram({"/bin/rm", "-rf", update});
    EXPECT_EQ(updater_download_with_result(feed, package, update.c_str(),
                                           keys.public_key.c_str(), nullptr, nullptr, &result,
                                           &err),
              UPDATER_OK)
        << err.message;
    EXPECT_EQ(result.fell_back, 1);
    EXPECT_EQ(ReadFile(update + "/update.tov"), ReadFile(dir + "/greeter-4.0-full.tov"));
    updater_feed_free(feed);
  }

  // A first link whose version failed to apply here (a file that was not what its patch
  // expected) is not offered again, nor downloaded when asked for: the full package is.
  const std::string learned = work / "learned";
  mkdir(learned.c_str(), 0700);
  WriteFile(learned + "/updater-client.state", "updater-client-state 1\nfailed 2.0 delta 4\n");
  ASSERT_EQ(updater_feed_open((served + "/release.json").c_str(), "greeter", &feed, &err),
            UPDATER_OK);
  ASSERT_EQ(updater_feed_find_for(feed, "1.0", learned.c_str(), &package, &err), UPDATER_OK)
      << err.message;
  EXPECT_EQ(package->kind, UPDATER_PACKAGE_FULL);
  ASSERT_EQ(updater_feed_find_for(feed, "2.0", learned.c_str(), &package, &err), UPDATER_OK);
  EXPECT_STREQ(package->file, "greeter-2.0-to-3.0.tov") << "the chain from 2.0 never installs 2.0";
  updater_download_result result = UPDATER_DOWNLOAD_RESULT_INIT;
  EXPECT_EQ(updater_download_with_result(feed, updater_feed_chain_link(feed, "1.0", 0),
                                         learned.c_str(), keys.public_key.c_str(), nullptr,
                                         nullptr, &result, &err),
            UPDATER_OK)
      << err.message;
  EXPECT_EQ(result.fell_back, 1);
  EXPECT_EQ(ReadFile(learned + "/update.tov"), ReadFile(served + "/greeter-4.0-full.tov"));

  // So is a first link whose version was tried here and undone (its new version did not
  // start): offered again, it would be tried and undone at every start.
  const std::string undone = work / "undone";
  mkdir(undone.c_str(), 0700);
  WriteFile(undone + "/updater-client.state", "updater-client-state 1\nfailed 2.0 delta 11\n");
  ASSERT_EQ(updater_feed_find_for(feed, "1.0", undone.c_str(), &package, &err), UPDATER_OK)
      << err.message;
  EXPECT_EQ(package->kind, UPDATER_PACKAGE_FULL);
  result = UPDATER_DOWNLOAD_RESULT_INIT;
  EXPECT_EQ(updater_download_with_result(feed, updater_feed_chain_link(feed, "1.0", 0),
                                         undone.c_str(), keys.public_key.c_str(), nullptr,
                                         nullptr, &result, &err),
            UPDATER_OK)
      << err.message;
  EXPECT_EQ(result.fell_back, 1);
  EXPECT_EQ(ReadFile(undone + "/update.tov"), ReadFile(served + "/greeter-4.0-full.tov"));
  updater_feed_free(feed);

  // The lesson of a link outlives a download of the full package that does not come through
  // (cancelled, the network gone): the next start is not offered the link again, to be tried
  // and undone once more.
  for (const char* code : {"4", "11"}) {
    SCOPED_TRACE(std::string("a link that failed with ") + code);
    const std::string cut = work / (std::string("cut-") + code);
    mkdir(cut.c_str(), 0700);
    WriteFile(cut + "/updater-client.state",
              std::string("updater-client-state 1\nfailed 2.0 delta ") + code + "\n");
    ASSERT_EQ(updater_feed_open((served + "/release.json").c_str(), "greeter", &feed, &err),
              UPDATER_OK);
    result = UPDATER_DOWNLOAD_RESULT_INIT;
    auto cancel = [](void*, uint64_t, uint64_t) { return 1; };
    EXPECT_EQ(updater_download_with_result(feed, updater_feed_chain_link(feed, "1.0", 0),
                                           cut.c_str(), keys.public_key.c_str(), cancel, nullptr,
                                           &result, &err),
              UPDATER_ERR_CANCELLED)
        << err.message;
    ASSERT_EQ(updater_feed_find_for(feed, "1.0", cut.c_str(), &package, &err), UPDATER_OK)
        << err.message;
    EXPECT_EQ(package->kind, UPDATER_PACKAGE_FULL);
    updater_feed_free(feed);
  }
}

}  // namespace
