// Releases signed by two keys while the publisher changes keys, and feeds that carry their own
// signature: made by the real tov with keys of the real minisign, served by a real HTTP server on
// 127.0.0.1, read by the client library and updatectl, and applied by the real updater. Feeds
// that are unsigned, signed by a key no longer trusted, expired, of another application, altered,
// or older than one accepted before (replayed by an attacker or served by a stale mirror) are
// refused; without a trusted key everything is read as before.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "client_support.h"
#include "minisign_support.h"
#include "test_support.h"
#include "updater_client.h"

namespace {

using namespace testing_support;
using namespace client_support;
using minisign_support::KeyPair;

constexpr long long kDay = 86400;

// The releases of greeter that the tests serve, made once per test program. `issued` times are
// pinned (SOURCE_DATE_EPOCH) relative to now, so that the replays are replays.
struct Releases {
  TempDir work;
  KeyPair old_keys, new_keys, other_keys;
  std::string both;  // a trusted key file of two keys: cat old.pub new.pub
  std::string tree_1_0, tree_2_0, tree_2_1;
  long long t0 = 0;  // an hour ago
  // Each a release directory (the feed, its signatures, the packages).
  std::string transition;  // 2.0 by the old and the new key, issued at t0
  std::string old_only;    // 2.0 by the old key, t0 + 100
  std::string new_only;    // 2.0 by the new key, t0 + 200
  std::string unsigned_;   // 2.0 without a key
  std::string other;       // 2.0 by a key nobody trusts, t0 + 200
  std::string othello;     // 2.0 of the application "othello" by the new key, t0 + 200
  std::string expired;     // 2.0 by the new key, issued 31 days ago (expires after 30)
  std::string short_lived; // 2.0 by the new key, issued 2 days ago, --expires 1
  std::string next;        // 2.1 by the new key, t0 + 300
};

std::string MakeRelease(const Releases& r, const std::string& name, const std::string& app,
                        const std::string& version, const std::vector<const KeyPair*>& keys,
                        long long issued, const std::vector<std::string>& extra = {}) {
  const std::string out = r.work / ("releases/" + name);
  std::vector<std::string> args = {TovProgram(), "release", "--quiet", "--name", app};
  for (const KeyPair* k : keys) args.insert(args.end(), {"--sign", k->secret_key});
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {version, version == "2.1" ? r.tree_2_1 : r.tree_2_0, out, "1.0",
                           r.tree_1_0});
  RunOptions options;
  options.timeout_seconds = 300;
  options.env = {"PATH=/usr/bin:/bin", "HOME=" + r.work.path(),
                 "SOURCE_DATE_EPOCH=" + std::to_string(issued)};
  RunResult result = RunProgram(args, options);
  EXPECT_EQ(result.exit_code, 0) << "tov release " << name << ": " << result.err;
  return out;
}

const Releases& Shared() {
  static std::unique_ptr<Releases> r;
  if (r) return *r;
  r.reset(new Releases);
  r->old_keys = minisign_support::MakeKeyPair(r->work.path(), "old");
  r->new_keys = minisign_support::MakeKeyPair(r->work.path(), "new");
  r->other_keys = minisign_support::MakeKeyPair(r->work.path(), "other");
  r->both = r->work / "both.pub";
  WriteFile(r->both, ReadFile(r->old_keys.public_key) + ReadFile(r->new_keys.public_key));
  r->tree_1_0 = MakeTree(r->work / "1.0", "1.0", "1.0");
  r->tree_2_0 = MakeTree(r->work / "2.0", "2.0", "2.0");
  r->tree_2_1 = MakeTree(r->work / "2.1", "2.1", "2.0");
  WriteFile(r->tree_2_1 + "/share/only-in-2.1.txt", "2.1\n");
  mkdir((r->work / "releases").c_str(), 0755);
  const long long now = static_cast<long long>(std::time(nullptr));
  r->t0 = now - 3600;
  const KeyPair *old_key = &r->old_keys, *new_key = &r->new_keys;
  r->transition = MakeRelease(*r, "transition", "greeter", "2.0", {old_key, new_key}, r->t0);
  r->old_only = MakeRelease(*r, "old-only", "greeter", "2.0", {old_key}, r->t0 + 100);
  r->new_only = MakeRelease(*r, "new-only", "greeter", "2.0", {new_key}, r->t0 + 200);
  r->unsigned_ = MakeRelease(*r, "unsigned", "greeter", "2.0", {}, r->t0);
  r->other = MakeRelease(*r, "other", "greeter", "2.0", {&r->other_keys}, r->t0 + 200);
  r->othello = MakeRelease(*r, "othello", "othello", "2.0", {new_key}, r->t0 + 200);
  r->expired = MakeRelease(*r, "expired", "greeter", "2.0", {new_key}, now - 31 * kDay);
  r->short_lived = MakeRelease(*r, "short-lived", "greeter", "2.0", {new_key}, now - 2 * kDay,
                               {"--expires", "1"});
  r->next = MakeRelease(*r, "next", "greeter", "2.1", {new_key}, r->t0 + 300);
  return *r;
}

// One HTTP server whose directory holds the release of the moment.
class FeedTrustTest : public ::testing::Test {
 protected:
  FeedTrustTest() : r_(Shared()) {
    mkdir((work_ / "served").c_str(), 0755);
    server_.reset(new HttpServer(work_ / "served"));
  }
  // Serves the files of `release` (a directory of Releases) in place of the earlier ones.
  void Serve(const std::string& release) {
    ASSERT_TRUE(ServeInstead(work_ / "served", release));
  }
  std::string FeedUrl() const { return server_->Url("release.json"); }

  struct Opened {
    int rc = -1;
    std::string message;
    std::string version;
  };
  // updater_feed_open_signed() on the served feed, with `key` ("": none).
  Opened Open(const std::string& key, const std::string& update_dir,
              const char* app = "greeter") {
    Opened opened;
    updater_error err = UPDATER_ERROR_INIT;
    updater_feed* feed = nullptr;
    opened.rc = updater_feed_open_signed(FeedUrl().c_str(), app,
                                         key.empty() ? nullptr : key.c_str(), update_dir.c_str(),
                                         nullptr, nullptr, &feed, &err);
    opened.message = err.message;
    EXPECT_EQ(opened.rc == UPDATER_OK, feed != nullptr);
    if (feed) opened.version = updater_feed_version(feed);
    updater_feed_free(feed);
    return opened;
  }

  const Releases& r_;
  TempDir work_;
  std::unique_ptr<HttpServer> server_;
};

// Each feed read once, in an update directory of its own, with and without a trusted key.
TEST_F(FeedTrustTest, AcceptsOnlyCurrentFeedsSignedByATrustedKey) {
  const std::string stale_signature = work_ / "stale";
  mkdir(stale_signature.c_str(), 0755);
  CopyTree(r_.new_only, stale_signature + "/r");
  // Another feed's signature beside a feed: a mirror that copied one and not the other.
  WriteFile(stale_signature + "/r/release.json.minisig",
            ReadFile(r_.next + "/release.json.minisig"));
  const std::string altered = work_ / "altered";
  CopyTree(r_.new_only, altered);
  std::string text = ReadFile(altered + "/release.json");
  text.insert(text.size() - 1, " ");
  WriteFile(altered + "/release.json", text);
  const std::string other_key = r_.other_keys.public_key;
  const std::string old_key = r_.old_keys.public_key, new_key = r_.new_keys.public_key;

  struct Case {
    const char* name;
    std::string release;
    std::string key;
    int rc;
    std::string message;  // a part of it
    const char* app = "greeter";
  };
  const Case cases[] = {
      {"signed by the new key, trusting it", r_.new_only, new_key, UPDATER_OK, ""},
      {"signed by the new key, trusting both", r_.new_only, r_.both, UPDATER_OK, ""},
      {"signed by the old key, rotated out", r_.old_only, new_key, UPDATER_ERR_FEED_SIGNATURE,
       "release.json.minisig: signed by key " + minisign_support::KeyIdOf(r_.old_keys) +
           ", not by the trusted key " + minisign_support::KeyIdOf(r_.new_keys)},
      {"the transition, trusting the old key", r_.transition, old_key, UPDATER_OK, ""},
      {"the transition, trusting the new key", r_.transition, new_key, UPDATER_OK, ""},
      {"the transition, trusting both", r_.transition, r_.both, UPDATER_OK, ""},
      {"signed by a key nobody trusts", r_.other, r_.both, UPDATER_ERR_FEED_SIGNATURE,
       "release.json.minisig: signed by key " + minisign_support::KeyIdOf(r_.other_keys) +
           ", not by one of the trusted keys "},
      {"unsigned, with a key", r_.unsigned_, new_key, UPDATER_ERR_FEED_SIGNATURE,
       FeedUrl() + " is not signed: release.json.minisig cannot be read beside it"},
      {"unsigned, without a key", r_.unsigned_, "", UPDATER_OK, ""},
      {"expired", r_.expired, new_key, UPDATER_ERR_FEED_SIGNATURE, FeedUrl() + " expired at "},
      {"expired after one day", r_.short_lived, new_key, UPDATER_ERR_FEED_SIGNATURE,
       FeedUrl() + " expired at "},
      {"expired, without a key", r_.expired, "", UPDATER_OK, ""},
      {"another application's feed", r_.othello, new_key, UPDATER_ERR_FEED_SIGNATURE,
       "the signed comment \"tov-feed 1 app=othello version=2.0 issued="},
      {"another application's feed, without a key", r_.othello, "", UPDATER_ERR_FEED,
       "is the release feed of \"othello\", not of \"greeter\""},
      {"an altered feed", altered, new_key, UPDATER_ERR_FEED_SIGNATURE,
       "release.json.minisig is not a signature of the feed it stands beside"},
      {"another feed's signature", stale_signature + "/r", new_key, UPDATER_ERR_FEED_SIGNATURE,
       "release.json.minisig is not a signature of the feed it stands beside"},
      {"a key file that is no key", r_.new_only, r_.new_keys.secret_key, UPDATER_ERR_KEY,
       "the trusted key: trusted key " + r_.new_keys.secret_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.release);
    const std::string update_dir = work_ / (std::string("update-") + c.name);
    Opened opened = Open(c.key, update_dir, c.app);
    EXPECT_EQ(opened.rc, c.rc) << opened.message;
    EXPECT_NE(opened.message.find(c.message), std::string::npos) << opened.message;
    if (c.rc == UPDATER_OK) {
      EXPECT_EQ(opened.version, "2.0");
    }
    // A record of the feed is kept only for a feed accepted with a key.
    EXPECT_EQ(FileExists(update_dir + "/updater-client.feed"),
              c.rc == UPDATER_OK && !c.key.empty());
  }
  EXPECT_STREQ(updater_result_name(UPDATER_ERR_FEED_SIGNATURE), "UPDATER_ERR_FEED_SIGNATURE");
}

// A feed read while the publisher replaces it and its signature (one after the other) meets the
// other feed's signature: both are read once more, and only a second mismatch refuses. Here the
// server alters the feed's bytes on the first reads.
TEST_F(FeedTrustTest, ReadsTheFeedOnceMoreWhenItDoesNotMatchItsSignature) {
  Serve(r_.new_only);
  struct Case {
    int altered_reads;
    int rc;
    size_t feed_requests;
  };
  const Case cases[] = {{0, UPDATER_OK, 1}, {1, UPDATER_OK, 2}, {2, UPDATER_ERR_FEED_SIGNATURE, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.altered_reads);
    server_->SetFaults(c.altered_reads ? "release.json corrupt 40 times=" +
                                             std::to_string(c.altered_reads) + "\n"
                                       : "");
    const std::string before = server_->Requests();
    Opened opened =
        Open(r_.new_keys.public_key, work_ / ("update-" + std::to_string(c.altered_reads)));
    EXPECT_EQ(opened.rc, c.rc) << opened.message;
    const std::string requests = server_->Requests().substr(before.size());
    size_t feeds = 0;
    for (size_t at = requests.find("GET /release.json range"); at != std::string::npos;
         at = requests.find("GET /release.json range", at + 1)) {
      ++feeds;
    }
    EXPECT_EQ(feeds, c.feed_requests) << requests;
  }
}

// One update directory that sees the feeds one after another, as a mirror or an attacker serves
// them: a newer issue of a version and a newer version are taken; the same version issued earlier
// and a lower version are refused, and the record keeps the newest. Without a key, all are read.
TEST_F(FeedTrustTest, RefusesAFeedOlderThanOneAcceptedBefore) {
  struct Step {
    const char* name;
    std::string release;
    int rc;
    std::string record;  // afterwards
  };
  auto record = [](const char* version, long long t) {
    return std::string("app=greeter version=") + version + " issued=" + std::to_string(t) + "\n";
  };
  const std::string refused = "is older than the feed accepted before";
  const Step steps[] = {
      {"2.0 by the old key", r_.old_only, UPDATER_OK, record("2.0", r_.t0 + 100)},
      {"2.0 issued earlier (a replay)", r_.transition, UPDATER_ERR_FEED_SIGNATURE,
       record("2.0", r_.t0 + 100)},
      {"2.0 issued later", r_.new_only, UPDATER_OK, record("2.0", r_.t0 + 200)},
      {"the same feed again", r_.new_only, UPDATER_OK, record("2.0", r_.t0 + 200)},
      {"2.1", r_.next, UPDATER_OK, record("2.1", r_.t0 + 300)},
      {"2.0 again (a rollback to an older feed)", r_.new_only, UPDATER_ERR_FEED_SIGNATURE,
       record("2.1", r_.t0 + 300)},
      {"the first 2.0 again", r_.old_only, UPDATER_ERR_FEED_SIGNATURE,
       record("2.1", r_.t0 + 300)},
  };
  const std::string update_dir = work_ / "update";
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Serve(s.release);
    Opened opened = Open(r_.both, update_dir);
    EXPECT_EQ(opened.rc, s.rc) << opened.message;
    if (s.rc != UPDATER_OK) {
      EXPECT_NE(opened.message.find(refused), std::string::npos) << opened.message;
    }
    EXPECT_EQ(ReadFile(update_dir + "/updater-client.feed"), s.record);
    // Without a key the same feed is read as it always was, whatever was seen before.
    EXPECT_EQ(Open("", update_dir).rc, UPDATER_OK);
  }

  // The record is read without following a link, and a damaged one is no "no record".
  const std::string link_dir = work_ / "linked";
  mkdir(link_dir.c_str(), 0700);
  WriteFile(work_ / "elsewhere", "app=greeter version=1.0 issued=0\n");
  ASSERT_EQ(symlink((work_ / "elsewhere").c_str(), (link_dir + "/updater-client.feed").c_str()), 0);
  Serve(r_.new_only);
  Opened opened = Open(r_.new_keys.public_key, link_dir);
  EXPECT_EQ(opened.rc, UPDATER_ERR_FILE) << opened.message;
  EXPECT_NE(opened.message.find("can't read the feed record " + link_dir), std::string::npos)
      << opened.message;
  unlink((link_dir + "/updater-client.feed").c_str());
  WriteFile(link_dir + "/updater-client.feed", "app=greeter version=2.0\n");
  opened = Open(r_.new_keys.public_key, link_dir);
  EXPECT_EQ(opened.rc, UPDATER_ERR_FILE) << opened.message;
  EXPECT_NE(opened.message.find("is damaged"), std::string::npos) << opened.message;
}

// The transition release, downloaded and applied by clients and updaters that trust the old key,
// the new key, or both (the same key file for both): each gets the package's signature by a key
// it trusts as update.tov.minisig, and the updater applies it. updatectl does the same.
TEST_F(FeedTrustTest, ATransitionReleaseServesOldAndNewKeys) {
  Serve(r_.transition);
  struct Case {
    const char* name;
    std::string key;
    std::string signer;  // the key id of update.tov.minisig
  };
  const Case cases[] = {
      {"the old key", r_.old_keys.public_key, minisign_support::KeyIdOf(r_.old_keys)},
      {"the new key", r_.new_keys.public_key, minisign_support::KeyIdOf(r_.new_keys)},
      {"both keys", r_.both, minisign_support::KeyIdOf(r_.old_keys)},
  };
  for (const Case& c : cases) {
    for (bool with_updatectl : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_updatectl ? ", updatectl" : ", C API"));
      TempDir dir;
      const std::string install = MakeInstallation(dir / "install", r_.tree_1_0, c.key);
      const std::string update_dir = dir / "update";
      if (with_updatectl) {
        RunResult r = RunProgram({Updatectl(), "download", "--quiet", "--key", c.key, "greeter",
                                  "1.0", FeedUrl(), update_dir});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "downloaded greeter 1.0 2.0\n");
      } else {
        updater_error err = UPDATER_ERROR_INIT;
        updater_feed* feed = nullptr;
        ASSERT_EQ(updater_feed_open_signed(FeedUrl().c_str(), "greeter", c.key.c_str(),
                                           update_dir.c_str(), nullptr, nullptr, &feed, &err),
                  UPDATER_OK)
            << err.message;
        const updater_package* package = nullptr;
        ASSERT_EQ(updater_feed_find(feed, "1.0", &package, &err), UPDATER_OK) << err.message;
        ASSERT_NE(package, nullptr);
        EXPECT_EQ(updater_download(feed, package, update_dir.c_str(), c.key.c_str(), nullptr,
                                   nullptr, &err),
                  UPDATER_OK)
            << err.message;
        updater_feed_free(feed);
      }
      RunResult v = RunProgram({TovProgram(), "verify-signature", c.key, update_dir});
      EXPECT_EQ(v.exit_code, 0) << v.err;
      EXPECT_NE(v.out.find(", key " + c.signer + "\n"), std::string::npos) << v.out;
      RunOptions in_install;
      in_install.cwd = install;
      RunResult applied = RunProgram({install + "/updater", update_dir, "0"}, in_install);
      EXPECT_EQ(applied.exit_code, 0) << applied.err;
      EXPECT_EQ(ReadFile(update_dir + "/update.status"), "succeeded\n")
          << ReadFile(update_dir + "/update.log");
      EXPECT_NE(ReadFile(update_dir + "/update.log")
                    .find("signature verified: key " + c.signer + ", trusted comment: "),
                std::string::npos);
      EXPECT_TRUE(SameFiles(install, r_.tree_2_0));
    }
  }
}

// After the change of keys: a release by the old key alone is refused by a client and an updater
// that trust only the new key (the same failure as any other key's), and accepted by both during
// the transition (a key file of both).
TEST_F(FeedTrustTest, AReleaseByARotatedOutKeyIsRefused) {
  Serve(r_.old_only);
  struct Case {
    const char* name;
    std::string key;
    bool accepted;
  };
  const Case cases[] = {
      {"trusting the new key only", r_.new_keys.public_key, false},
      {"trusting both", r_.both, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string update_dir = dir / "update";
    RunResult r = RunProgram({Updatectl(), "download", "--quiet", "--key", c.key, "greeter", "1.0",
                              FeedUrl(), update_dir});
    EXPECT_EQ(r.exit_code, c.accepted ? 0 : 1) << r.err;
    EXPECT_EQ(FileExists(update_dir + "/update.tov"), c.accepted);
    // The updater, given the old key's package all the same.
    const std::string install = MakeInstallation(dir / "install", r_.tree_1_0, c.key);
    mkdir(update_dir.c_str(), 0700);
    WriteFile(update_dir + "/update.tov", ReadFile(r_.old_only + "/greeter-1.0-to-2.0.tov"));
    WriteFile(update_dir + "/update.tov.minisig",
              ReadFile(r_.old_only + "/greeter-1.0-to-2.0.tov.minisig"));
    unlink((update_dir + "/update.status").c_str());
    RunOptions in_install;
    in_install.cwd = install;
    RunProgram({install + "/updater", update_dir, "0"}, in_install);
    EXPECT_EQ(ReadFile(update_dir + "/update.status"), c.accepted ? "succeeded\n" : "failed: 9\n")
        << ReadFile(update_dir + "/update.log");
    if (!c.accepted) {
      EXPECT_NE(ReadFile(update_dir + "/update.log")
                    .find("signature check failed: signed by key " +
                          minisign_support::KeyIdOf(r_.old_keys) + ", not by the trusted key " +
                          minisign_support::KeyIdOf(r_.new_keys) + "\n"),
                std::string::npos)
          << ReadFile(update_dir + "/update.log");
      EXPECT_TRUE(SameFiles(install, r_.tree_1_0));
    } else {
      EXPECT_TRUE(SameFiles(install, r_.tree_2_0));
    }
  }
}

// updatectl check and download take --key for the feed as well; check needs the update directory
// that keeps the newest feed.
TEST_F(FeedTrustTest, UpdatectlChecksTheFeedWithAKey) {
  const std::string update_dir = work_ / "update";
  struct Case {
    const char* name;
    std::string release;
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;  // err: a part of it
  };
  const Case cases[] = {
      {"current", r_.next,
       {"check", "--update-dir", update_dir, "--key", r_.both, "greeter", "1.0"}, 0, "update greeter 1.0 2.1 ", ""},
      {"replayed", r_.new_only,
       {"check", "--update-dir", update_dir, "--key", r_.new_keys.public_key, "greeter", "1.0"},
       1, "", "is older than the feed accepted before (version 2.1"},
      {"replayed, download", r_.new_only,
       {"download", "--key", r_.new_keys.public_key, "greeter", "1.0", "FEED", update_dir}, 1, "",
       "is older than the feed accepted before (version 2.1"},
      {"replayed, without a key", r_.new_only, {"check", "greeter", "1.0"}, 0,
       "update greeter 1.0 2.0 delta greeter-1.0-to-2.0.tov ", ""},
      {"unsigned", r_.unsigned_,
       {"check", "--update-dir", work_ / "fresh", "--key", r_.both, "greeter", "1.0"}, 1, "",
       "is not signed"},
      {"a key without the directory", r_.next, {"check", "--key", r_.both, "greeter", "1.0"}, 2,
       "", "updatectl: --key needs --update-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.release);
    std::vector<std::string> argv = {Updatectl()};
    for (const std::string& a : c.args) argv.push_back(a == "FEED" ? FeedUrl() : a);
    if (c.args[0] == "check") argv.push_back(FeedUrl());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out.compare(0, c.out.size(), c.out), 0) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
