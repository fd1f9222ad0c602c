// tov publish as a release engineer runs it: releases made by the real tov, published into a
// local directory and to HOST:DIR through the real rsync (over a remote shell that runs the
// command here), then checked with jq and sha256sum at every moment a run can stop: every file the
// served feed names is there with its size and SHA-256, and the previous release's packages stay
// until the grace period ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "minisign_support.h"
#include "release_check.h"
#include "test_support.h"
#include "tov_tool.h"

namespace {

using namespace testing_support;
using release_check::DirectoryNames;
using release_check::Feed;

// A remote shell for rsync that runs the command on this machine, and fails the call numbered
// FAIL_AT (counted in the file COUNTER) as a lost connection would.
const char kFakeShell[] =
    "#!/bin/sh\n"
    "if [ -n \"$COUNTER\" ]; then\n"
    "  n=$(cat \"$COUNTER\" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > \"$COUNTER\"\n"
    "  [ \"$n\" = \"$FAIL_AT\" ] && exit 255\n"
    "fi\n"
    "shift\n"
    "exec \"$@\"\n";

// Releases of a small application made once for all tests: 2.0 and 3.0 (every earlier version a
// base), signed and unsigned, and 2.0 signed made again with another codec (a package of the same
// name with other bytes).
class TovPublishCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir();
    const TempDir& work = *work_;
    WriteFile(work / "ssh", kFakeShell, 0755);
    const auto keys = minisign_support::MakeKeyPair(work.path(), "release");
    // A large file that changes in each version, so that a publish takes long enough to be
    // stopped in its middle.
    const std::string big = RandomBytes(1536 << 10, 1);
    for (int v = 1; v <= 3; ++v) {
      const std::string tree = work / ("v" + std::to_string(v));
      mkdir(tree.c_str(), 0755);
      mkdir((tree + "/bin").c_str(), 0755);
      WriteFile(tree + "/bin/app", "#!/bin/sh\necho app " + std::to_string(v) + ".0\n", 0755);
      std::string data = big;
      for (size_t i = 0; i < data.size(); i += 65536 / v) data[i] = static_cast<char>(v);
      WriteFile(tree + "/data.bin", data);
      if (v >= 2) WriteFile(tree + "/added-in-2", "new\n");
    }
    auto release = [&](int v, const std::string& out, bool sign, const char* codec) {
      std::vector<std::string> args = {"release", "--quiet", "--name", "app", "--codec", codec};
      if (sign) args.insert(args.end(), {"--sign", keys.secret_key});
      args.insert(args.end(), {std::to_string(v) + ".0", work / ("v" + std::to_string(v)), out});
      for (int b = 1; b < v; ++b) {
        args.insert(args.end(), {std::to_string(b) + ".0", work / ("v" + std::to_string(b))});
      }
      RunResult r = Tov(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    for (bool sign : {true, false}) {
      release(2, Released(2, sign), sign, "bzip2");
      release(3, Released(3, sign), sign, "bzip2");
    }
    release(2, work / "r2-again", true, "zstd");
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }

  // The release directory of version `v`.0.
  static std::string Released(int v, bool sign) {
    return *work_ / ("r" + std::to_string(v) + (sign ? "-signed" : "-unsigned"));
  }

  RunResult Publish(const std::string& release, const std::string& dest, bool remote,
                    std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {TOV_BINARY, "publish"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (remote) argv.insert(argv.end(), {"--rsh", *work_ / "ssh"});
    argv.insert(argv.end(), {release, remote ? "localhost:" + dest : dest});
    RunOptions options;
    options.timeout_seconds = 120;
    if (!env.empty()) {
      for (char** e = environ; *e; ++e) env.push_back(*e);
      options.env = env;
    }
    return RunProgram(argv, options);
  }

  static TempDir* work_;
};

TempDir* TovPublishCliTest::work_ = nullptr;

// Whether `dest` serves a sound release: no feed, or a feed every package and signature of which
// is there with the feed's size and SHA-256. Returns the feed's version ("" without a feed).
std::string CheckConsistent(const std::string& dest, const std::string& when) {
  SCOPED_TRACE(when);
  const std::set<std::string> names = DirectoryNames(dest);
  if (!names.count("release.json")) return "";
  const Feed feed = release_check::ReadFeed(dest + "/release.json");
  for (const auto& p : feed.packages) {
    EXPECT_TRUE(names.count(p.file)) << p.file << " is named by the feed but missing";
    if (!names.count(p.file)) continue;
    struct stat st;
    EXPECT_EQ(stat((dest + "/" + p.file).c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), p.size) << p.file;
    EXPECT_EQ(release_check::Sha256(dest + "/" + p.file), p.sha256) << p.file;
    if (p.signature != "null") {
      EXPECT_TRUE(names.count(p.signature)) << p.signature << " is named by the feed but missing";
    }
  }
  return feed.version;
}

// The package files (and their signatures) that the feed in `dir` lists.
std::set<std::string> ListedFiles(const std::string& dir) {
  std::set<std::string> files;
  for (const auto& p : release_check::ReadFeed(dir + "/release.json").packages) {
    files.insert(p.file);
    if (p.signature != "null") files.insert(p.signature);
  }
  return files;
}

TEST_F(TovPublishCliTest, PublishesReleasesAndPrunesAfterTheGracePeriod) {
  struct Case {
    const char* name;
    bool remote, sign;
  };
  for (const Case& c : {Case{"local, signed", false, true}, Case{"local, unsigned", false, false},
                        Case{"HOST:DIR, signed", true, true},
                        Case{"HOST:DIR, unsigned", true, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string dest = dir / "served", r2 = Released(2, c.sign), r3 = Released(3, c.sign);
    mkdir(dest.c_str(), 0755);
    WriteFile(dest + "/index.html", "<p>not a package</p>\n");
    WriteFile(dest + "/app-0.1-full.tov.txt", "not a package either\n");

    RunResult r = Publish(r2, dest, c.remote);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(CheckConsistent(dest, "2.0 published"), "2.0");
    const std::set<std::string> files2 = ListedFiles(r2);
    EXPECT_EQ(ReadFile(dest + "/release.json"), ReadFile(r2 + "/release.json"));
    r = Publish(r2, dest, c.remote);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("(unchanged)"), std::string::npos) << r.out;

    // 3.0: 2.0's packages stay for the grace period, remembered in the state file.
    r = Publish(r3, dest, c.remote);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(CheckConsistent(dest, "3.0 published"), "3.0");
    std::set<std::string> names = DirectoryNames(dest);
    for (const std::string& f : files2) EXPECT_TRUE(names.count(f)) << f << " went too early";
    EXPECT_NE(ReadFile(dest + "/.tov-publish-state").find("app-2.0-full.tov"), std::string::npos);

    // Once the grace period is over (here: none), they go with their signatures; nothing else.
    r = Publish(r3, dest, c.remote, {"--prune-after", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(CheckConsistent(dest, "2.0 pruned"), "3.0");
    names = DirectoryNames(dest);
    std::set<std::string> expected = ListedFiles(r3);
    expected.insert({"release.json", "index.html", "app-0.1-full.tov.txt", ".tov-publish-state"});
    if (c.sign) expected.insert("release.json.minisig");
    names.erase("release.json.minisig");
    expected.erase("release.json.minisig");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(ReadFile(dest + "/.tov-publish-state"), "");
  }
}

// A lost connection at each rsync call in turn, and a kill at random moments of a local run: the
// served directory is consistent after each, the earlier release's packages are all still there,
// and the next complete run publishes the new release. Also when a package of the same name is
// replaced by other bytes (the same version released again with another codec).
TEST_F(TovPublishCliTest, AStopAtAnyMomentLeavesAConsistentDirectory) {
  TempDir dir;
  const std::string r2 = Released(2, true), r2_again = *work_ / "r2-again", r3 = Released(3, true);
  struct Step {
    const char* name;
    std::string from, to;
  };
  const Step steps[] = {{"2.0 -> 3.0", r2, r3}, {"2.0 -> 2.0 made again with zstd", r2, r2_again}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::set<std::string> before = ListedFiles(step.from);
    int stops = 0;
    for (int fail_at = 1;; ++fail_at) {
      const std::string dest = dir / ("served-" + std::to_string(fail_at));
      mkdir(dest.c_str(), 0755);
      ASSERT_EQ(Publish(step.from, dest, true).exit_code, 0);
      const std::string counter = dir / "counter";
      unlink(counter.c_str());
      RunResult r = Publish(step.to, dest, true, {},
                            {"COUNTER=" + counter, "FAIL_AT=" + std::to_string(fail_at)});
      const std::string when = "the rsync call " + std::to_string(fail_at) + " failed";
      const std::string version = CheckConsistent(dest, when);
      if (r.exit_code == 0) {
        EXPECT_EQ(version, step.to == r3 ? "3.0" : "2.0");
        EXPECT_EQ(ReadFile(dest + "/release.json"), ReadFile(step.to + "/release.json"));
        break;
      }
      ++stops;
      const std::set<std::string> names = DirectoryNames(dest);
      if (step.to == r3) {
        for (const std::string& f : before) EXPECT_TRUE(names.count(f)) << when << ": " << f;
      }
      ASSERT_EQ(Publish(step.to, dest, true).exit_code, 0) << when << ": the next run";
      EXPECT_EQ(ReadFile(dest + "/release.json"), ReadFile(step.to + "/release.json")) << when;
      CheckConsistent(dest, when + ", then a whole run");
      ASSERT_LT(fail_at, 20) << "the run never ends";
    }
    EXPECT_GE(stops, 4) << "each step of a publish is a call of its own";
  }

  // Local: killed at random moments within the time of a whole run.
  const std::string timed = dir / "timed";
  // The shortest of three whole runs: a run slowed down by other work would draw kills past the
  // end of the faster runs that follow.
  auto span = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    RemoveTree(timed);
    mkdir(timed.c_str(), 0755);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Publish(r3, timed, false).exit_code, 0);
    span = std::min(span, std::chrono::steady_clock::now() - start);
  }
  std::mt19937 random(7);
  int killed = 0;
  for (int round = 0; round < 20; ++round) {
    const std::string dest = dir / ("killed-" + std::to_string(round));
    mkdir(dest.c_str(), 0755);
    ASSERT_EQ(Publish(r2_again, dest, false).exit_code, 0);
    const std::string from = round % 2 ? r3 : r2;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      execl(TOV_BINARY, TOV_BINARY, "publish", from.c_str(), dest.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(span * std::uniform_real_distribution<double>(0, 1.1)(random));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    killed += WIFSIGNALED(status);
    CheckConsistent(dest, "killed in round " + std::to_string(round));
    ASSERT_EQ(Publish(from, dest, false).exit_code, 0);
    EXPECT_EQ(ReadFile(dest + "/release.json"), ReadFile(from + "/release.json"));
    // Nothing of a run cut short is left but what the next run replaced or removed.
    for (const std::string& name : DirectoryNames(dest)) {
      EXPECT_NE(name.rfind(".tov-publish-", 0) == 0 && name != ".tov-publish-state", true)
          << "round " << round << ": " << name;
    }
  }
  EXPECT_GE(killed, 6) << "kills must land within the run";
}

}  // namespace
