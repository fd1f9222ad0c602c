// What a feed says beyond its packages (release notes, the channel, the critical flag, the
// minimum installed version, a staged rollout), from the real tov release to the client library
// and updatectl, over a real HTTP server on 127.0.0.1, signed by the real minisign's keys and
// unsigned: each key reads back as written; another channel's feed is refused (a beta release
// served as stable); an installation below the minimum downloads nothing and is told why; a 10%
// rollout reaches about a tenth of a thousand installations, the same ones every time; and a
// feed without these keys reads as before.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client_support.h"
#include "feed_content.h"
#include "minisign_support.h"
#include "test_support.h"
#include "updater_client.h"

namespace {

using namespace testing_support;
using namespace client_support;
using minisign_support::KeyPair;

// UTF-8 notes of several lines, with a control character that updatectl must not print.
const char kNotes[] = "Fixes:\n- the greeting in Gr\xc3\xbc\xc3\x9f" "e\n- a bell \x07 here\n";
const char kNotesUrl[] = "https://example.com/greeter/2.0.html";

// The releases the tests read, made once per test program by the real tov.
struct Releases {
  TempDir work;
  KeyPair keys;
  std::string tree_1_0, tree_2_0;
  std::string notes_file;
  long long issued = 0;
  std::string beta_signed;    // --channel beta and every other key, signed
  std::string beta_unsigned;  // the same, unsigned
  std::string plain_signed;   // no new option, signed
  std::string stable_signed;  // --channel stable, signed: the same feed as plain_signed
  std::string rollout_10;     // --rollout 10, unsigned
};

std::vector<std::string> AllContent(const Releases& r, const std::string& channel) {
  return {"--channel",         channel,  "--notes-file", r.notes_file, "--notes-url", kNotesUrl,
          "--critical",        "--minimum-version", "1.0", "--rollout", "50"};
}

std::string MakeRelease(const Releases& r, const std::string& name, bool sign,
                        const std::vector<std::string>& extra) {
  const std::string out = r.work / ("releases/" + name);
  std::vector<std::string> args = {TovProgram(), "release", "--quiet", "--name", "greeter"};
  if (sign) args.insert(args.end(), {"--sign", r.keys.secret_key});
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"2.0", r.tree_2_0, out, "1.0", r.tree_1_0});
  RunOptions options;
  options.timeout_seconds = 300;
  options.env = {"PATH=/usr/bin:/bin", "HOME=" + r.work.path(),
                 "SOURCE_DATE_EPOCH=" + std::to_string(r.issued)};
  RunResult result = RunProgram(args, options);
  EXPECT_EQ(result.exit_code, 0) << "tov release " << name << ": " << result.err;
  return out;
}

const Releases& Shared() {
  static std::unique_ptr<Releases> r;
  if (r) return *r;
  r.reset(new Releases);
  r->keys = minisign_support::MakeKeyPair(r->work.path(), "release");
  r->tree_1_0 = MakeTree(r->work / "1.0", "1.0", "1.0");
  r->tree_2_0 = MakeTree(r->work / "2.0", "2.0", "2.0");
  r->notes_file = r->work / "notes.txt";
  WriteFile(r->notes_file, kNotes);
  mkdir((r->work / "releases").c_str(), 0755);
  r->issued = static_cast<long long>(std::time(nullptr)) - 3600;
  r->beta_signed = MakeRelease(*r, "beta-signed", true, AllContent(*r, "beta"));
  r->beta_unsigned = MakeRelease(*r, "beta-unsigned", false, AllContent(*r, "beta"));
  r->plain_signed = MakeRelease(*r, "plain-signed", true, {});
  r->stable_signed = MakeRelease(*r, "stable-signed", true, {"--channel", "stable"});
  r->rollout_10 = MakeRelease(*r, "rollout-10", false, {"--rollout", "10"});
  return *r;
}

// The trusted comment of a minisign signature file (its third line, after the prefix).
std::string TrustedComment(const std::string& signature_file) {
  const std::string text = ReadFile(signature_file);
  const std::string marker = "\ntrusted comment: ";
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t end = text.find('\n', at + 1);
  return text.substr(at + marker.size(), end - at - marker.size());
}

// One HTTP server whose directory holds the release of the moment.
class FeedContentTest : public ::testing::Test {
 protected:
  FeedContentTest() : r_(Shared()) {
    mkdir((work_ / "served").c_str(), 0755);
    server_.reset(new HttpServer(work_ / "served"));
  }
  void Serve(const std::string& release) {
    ASSERT_TRUE(ServeInstead(work_ / "served", release));
  }
  std::string FeedUrl() const { return server_->Url("release.json"); }

  // updater_feed_open_channel() on the served feed; `key` "" for none.
  int Open(const char* channel, const std::string& key, const std::string& update_dir,
           updater_feed** feed, std::string* message) {
    updater_error err = UPDATER_ERROR_INIT;
    const int rc = updater_feed_open_channel(FeedUrl().c_str(), "greeter", channel,
                                             key.empty() ? nullptr : key.c_str(),
                                             update_dir.c_str(), nullptr, nullptr, feed, &err);
    *message = err.message;
    EXPECT_EQ(rc == UPDATER_OK, *feed != nullptr);
    return rc;
  }

  const Releases& r_;
  TempDir work_;
  std::unique_ptr<HttpServer> server_;
};

// Every key, written by tov release and read by the C API and by updatectl, signed and unsigned.
TEST_F(FeedContentTest, EveryKeyRoundTripsFromTovReleaseToTheClient) {
  struct Case {
    const char* name;
    std::string release;
    std::string key;
  };
  const Case cases[] = {{"signed", r_.beta_signed, r_.keys.public_key},
                        {"unsigned", r_.beta_unsigned, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.release);
    const std::string update_dir = work_ / (std::string("update-") + c.name);
    updater_feed* feed = nullptr;
    std::string message;
    ASSERT_EQ(Open("beta", c.key, update_dir, &feed, &message), UPDATER_OK) << message;
    EXPECT_STREQ(updater_feed_channel(feed), "beta");
    EXPECT_STREQ(updater_feed_notes(feed), kNotes);
    EXPECT_STREQ(updater_feed_notes_url(feed), kNotesUrl);
    EXPECT_EQ(updater_feed_critical(feed), 1);
    EXPECT_STREQ(updater_feed_minimum_version(feed), "1.0");
    EXPECT_EQ(updater_feed_rollout(feed), 50);
    updater_feed_free(feed);

    // updatectl says it after the update line; rollout number 0 is under every percentage.
    std::vector<std::string> argv = {Updatectl(), "check", "--channel", "beta",
                                     "--rollout-number", "0"};
    if (!c.key.empty()) argv.insert(argv.end(), {"--update-dir", update_dir, "--key", c.key});
    argv.insert(argv.end(), {"greeter", "1.0", FeedUrl()});
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string delta_size =
        std::to_string(ReadFile(c.release + "/greeter-1.0-to-2.0.tov").size());
    EXPECT_EQ(r.out, "update greeter 1.0 2.0 delta greeter-1.0-to-2.0.tov " + delta_size +
                         "\ncritical\nnotes-url " + kNotesUrl +
                         "\nnotes Fixes:\nnotes - the greeting in Gr\xc3\xbc\xc3\x9f" "e\n"
                         "notes - a bell ? here\n");

    // Downloaded from the channel and applied by the real updater.
    TempDir dir;
    const std::string install = MakeInstallation(dir / "install", r_.tree_1_0, c.key);
    argv = {Updatectl(), "download", "--quiet", "--channel", "beta", "--rollout-number", "0"};
    if (!c.key.empty()) argv.insert(argv.end(), {"--key", c.key});
    argv.insert(argv.end(), {"greeter", "1.0", FeedUrl(), update_dir});
    r = RunProgram(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "downloaded greeter 1.0 2.0\n");
    RunOptions in_install;
    in_install.cwd = install;
    RunResult applied = RunProgram({install + "/updater", update_dir, "0"}, in_install);
    EXPECT_EQ(applied.exit_code, 0) << applied.err;
    EXPECT_EQ(ReadFile(update_dir + "/update.status"), "succeeded\n")
        << ReadFile(update_dir + "/update.log");
    EXPECT_TRUE(SameFiles(install, r_.tree_2_0));
  }
  // The channel is in the signed comment too; the default channel's comment stays the old one.
  EXPECT_EQ(TrustedComment(r_.beta_signed + "/release.json.minisig"),
            "tov-feed 1 app=greeter version=2.0 channel=beta issued=" +
                std::to_string(r_.issued) + " expires=" + std::to_string(r_.issued + 30 * 86400));
  EXPECT_EQ(TrustedComment(r_.stable_signed + "/release.json.minisig"),
            "tov-feed 1 app=greeter version=2.0 issued=" + std::to_string(r_.issued) +
                " expires=" + std::to_string(r_.issued + 30 * 86400));
  EXPECT_EQ(ReadFile(r_.stable_signed + "/release.json"),
            ReadFile(r_.plain_signed + "/release.json"));
  EXPECT_EQ(ReadFile(r_.stable_signed + "/release.json.minisig"),
            ReadFile(r_.plain_signed + "/release.json.minisig"));
}

// The notes come from the feed, over plain http too: updatectl prints no control character of
// them to a terminal, of C0 (ESC) nor of C1 (U+009B, CSI: an escape sequence of its own for a
// terminal that reads C1 controls in UTF-8), nor U+0085 (a line end of its own).
TEST_F(FeedContentTest, UpdatectlPrintsNoControlCharacterOfTheNotes) {
  std::string text = ReadFile(r_.plain_signed + "/release.json");
  const size_t at = text.find('{');
  ASSERT_NE(at, std::string::npos);
  text.insert(at + 1, "\n  \"notes\": \"a\\u001b[2Jb\\u009b2Jc\\u0085d \\u00e9\\u00a0e\",");
  const std::string dir = work_ / "control";
  mkdir(dir.c_str(), 0755);
  WriteFile(dir + "/release.json", text);
  RunResult r = RunProgram({Updatectl(), "check", "greeter", "1.0", dir + "/release.json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const size_t notes = r.out.find("notes ");
  ASSERT_NE(notes, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(notes), "notes a?[2Jb?2Jc?d \xc3\xa9\xc2\xa0" "e\n");
}

// A feed without the new keys, as tov release wrote it before they existed (the fuzz seed of
// then) and as it writes it now without the options: read with every key at its default.
TEST_F(FeedContentTest, AFeedWithoutTheNewKeysReadsAsBefore) {
  const std::string plain = ReadFile(r_.plain_signed + "/release.json");
  for (const char* key : {"channel", "notes", "critical", "minimum_version", "rollout"}) {
    EXPECT_EQ(plain.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
  const std::string old_seed = ReadFile(std::string(EXAMPLES_DIR) + "/../fuzz/corpus/feed/signed");
  ASSERT_FALSE(old_seed.empty());
  for (const std::string& text : {plain, old_seed}) {
    TempDir dir;
    WriteFile(dir / "release.json", text);
    updater_error err = UPDATER_ERROR_INIT;
    updater_feed* feed = nullptr;
    ASSERT_EQ(updater_feed_open((dir / "release.json").c_str(), "greeter", &feed, &err),
              UPDATER_OK)
        << err.message;
    EXPECT_STREQ(updater_feed_channel(feed), "stable");
    EXPECT_STREQ(updater_feed_notes(feed), "");
    EXPECT_STREQ(updater_feed_notes_url(feed), "");
    EXPECT_EQ(updater_feed_critical(feed), 0);
    EXPECT_STREQ(updater_feed_minimum_version(feed), "");
    EXPECT_EQ(updater_feed_rollout(feed), 100);
    const updater_package* package = nullptr;
    EXPECT_EQ(updater_feed_find_for(feed, "1.0", (dir / "update").c_str(), &package, &err),
              UPDATER_OK);
    ASSERT_NE(package, nullptr);
    EXPECT_STREQ(package->base, "1.0");
    // No rollout number is drawn for a release that is not staged.
    EXPECT_FALSE(FileExists(dir / "update/updater-client.rollout"));
    updater_feed_free(feed);
  }
  EXPECT_EQ(updater_feed_rollout(nullptr), 100);
  EXPECT_STREQ(updater_feed_channel(nullptr), "stable");
}

// A feed of one channel is refused as another's, with and without a key; a feed whose own
// channel and signed comment differ (its bytes re-signed for another channel) is refused too.
TEST_F(FeedContentTest, AFeedOfAnotherChannelIsRefused) {
  // The beta feed with its "channel" taken out, signed with the release key under the stable
  // channel's comment: a publisher's mistake, or a beta feed passed off as stable.
  const std::string relabelled = work_ / "relabelled";
  CopyTree(r_.beta_signed, relabelled);
  {
    std::string text = ReadFile(relabelled + "/release.json");
    const std::string line = "  \"channel\": \"beta\",\n";
    ASSERT_NE(text.find(line), std::string::npos);
    text.erase(text.find(line), line.size());
    WriteFile(relabelled + "/release.json", text);
    minisign_support::Minisign(
        {"-S", "-s", r_.keys.secret_key, "-m", relabelled + "/release.json", "-x",
         relabelled + "/release.json.minisig", "-t",
         "tov-feed 1 app=greeter version=2.0 channel=beta issued=" +
             std::to_string(r_.issued + 1) + " expires=" + std::to_string(r_.issued + 86400)});
  }
  const std::string key = r_.keys.public_key;
  struct Case {
    const char* name;
    std::string release;
    const char* channel;  // what the client wants
    std::string key;
    int rc;
    const char* words;
  };
  const Case cases[] = {
      {"beta as stable, signed", r_.beta_signed, nullptr, key, UPDATER_ERR_FEED_SIGNATURE,
       "is of the channel \"beta\", not \"stable\": another channel's feed is served"},
      {"beta as stable, by name", r_.beta_signed, "stable", key, UPDATER_ERR_FEED_SIGNATURE,
       "is of the channel \"beta\", not \"stable\""},
      {"beta as stable, unsigned", r_.beta_unsigned, "", "", UPDATER_ERR_FEED,
       "is the feed of the channel \"beta\", not of \"stable\""},
      {"stable as beta, signed", r_.plain_signed, "beta", key, UPDATER_ERR_FEED_SIGNATURE,
       "is of the channel \"stable\", not \"beta\""},
      {"stable as beta, unsigned", r_.rollout_10, "beta", "", UPDATER_ERR_FEED,
       "is the feed of the channel \"stable\", not of \"beta\""},
      {"a feed whose channel its signature does not name", relabelled, "beta", key,
       UPDATER_ERR_FEED_SIGNATURE, "is of the channel \"beta\", but the feed of \"stable\""},
      {"beta as beta", r_.beta_signed, "beta", key, UPDATER_OK, ""},
      {"stable as stable", r_.plain_signed, nullptr, key, UPDATER_OK, ""},
      {"a channel that is no name", r_.beta_signed, "Beta", key, UPDATER_ERR_ARGUMENT,
       "the channel \"Beta\" does not start with a lower-case letter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.release);
    const std::string update_dir = work_ / (std::string("update-") + c.name);
    updater_feed* feed = nullptr;
    std::string message;
    EXPECT_EQ(Open(c.channel, c.key, update_dir, &feed, &message), c.rc) << message;
    EXPECT_NE(message.find(c.words), std::string::npos) << message;
    updater_feed_free(feed);
    // The newest feed of each channel is kept apart: the default channel's where it always was.
    const bool beta = c.channel && std::string(c.channel) == "beta";
    EXPECT_EQ(FileExists(update_dir + "/updater-client.beta.feed"), c.rc == UPDATER_OK && beta);
    EXPECT_EQ(FileExists(update_dir + "/updater-client.feed"), c.rc == UPDATER_OK && !beta);
  }
  // The same through updatectl and the older calls, which read the default channel only.
  Serve(r_.beta_signed);
  RunResult r = RunProgram({Updatectl(), "download", "--quiet", "--key", key, "greeter", "1.0",
                            FeedUrl(), work_ / "download"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("another channel's feed is served in place of this one's"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(FileExists(work_ / "download/update.tov"));
  updater_error err = UPDATER_ERROR_INIT;
  updater_feed* feed = nullptr;
  EXPECT_EQ(updater_feed_open_signed(FeedUrl().c_str(), "greeter", key.c_str(),
                                     (work_ / "old-call").c_str(), nullptr, nullptr, &feed, &err),
            UPDATER_ERR_FEED_SIGNATURE);
  Serve(r_.beta_unsigned);
  EXPECT_EQ(updater_feed_open(FeedUrl().c_str(), "greeter", &feed, &err), UPDATER_ERR_FEED);
  r = RunProgram({Updatectl(), "check", "--channel", "beta", "--rollout-number", "0", "greeter",
                  "1.0", FeedUrl()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// An installation older than the minimum version is told that the release cannot be reached by
// an update, and nothing of the release is fetched; one at the minimum updates.
TEST_F(FeedContentTest, BelowTheMinimumNothingIsDownloaded) {
  for (bool sign : {true, false}) {
    SCOPED_TRACE(sign ? "signed" : "unsigned");
    Serve(sign ? r_.beta_signed : r_.beta_unsigned);
    const std::string key = sign ? r_.keys.public_key : "";
    const std::string update_dir = work_ / (sign ? "update-signed" : "update-unsigned");
    updater_feed* feed = nullptr;
    std::string message;
    ASSERT_EQ(Open("beta", key, update_dir, &feed, &message), UPDATER_OK) << message;
    const updater_package* package = nullptr;
    updater_error err = UPDATER_ERROR_INIT;
    EXPECT_EQ(updater_feed_find_with_number(feed, "0.9", update_dir.c_str(), 0, &package, &err),
              UPDATER_ERR_UNREACHABLE);
    EXPECT_EQ(package, nullptr);
    EXPECT_STREQ(err.message,
                 "version 2.0 cannot be reached from 0.9 by an update: it updates installations "
                 "of 1.0 or later; update to an intermediate release first, or reinstall");
    EXPECT_EQ(updater_feed_find(feed, "0.9~rc1", &package, &err), UPDATER_ERR_UNREACHABLE);
    EXPECT_STREQ(updater_result_name(UPDATER_ERR_UNREACHABLE), "UPDATER_ERR_UNREACHABLE");
    // At the minimum, and above the feed's version, nothing is unreachable.
    EXPECT_EQ(updater_feed_find(feed, "1.0", &package, &err), UPDATER_OK);
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(updater_feed_find(feed, "0.5", &package, &err), UPDATER_ERR_UNREACHABLE);
    EXPECT_EQ(updater_feed_find(feed, "3.0", &package, &err), UPDATER_OK);
    EXPECT_EQ(package, nullptr);
    updater_feed_free(feed);

    const std::string before = server_->Requests();
    std::vector<std::string> argv = {Updatectl(), "download", "--quiet", "--channel", "beta",
                                     "--rollout-number", "0"};
    if (sign) argv.insert(argv.end(), {"--key", key});
    argv.insert(argv.end(), {"greeter", "0.9", FeedUrl(), update_dir});
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_EQ(r.out, "unreachable greeter 0.9 2.0 1.0\n");
    EXPECT_NE(r.err.find("updatectl: version 2.0 cannot be reached from 0.9 by an update"),
              std::string::npos)
        << r.err;
    const std::string requests = server_->Requests().substr(before.size());
    EXPECT_EQ(requests.find(".tov"), std::string::npos) << requests;
    EXPECT_FALSE(FileExists(update_dir + "/update.tov"));
    for (const std::string& name : Names(update_dir)) {
      EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    }
  }
}

// A release rolled out to 10%, over 1,000 installations of their own update directories: about a
// tenth sees it, the same ones at every check, by the number each drew once; the others are
// told that there is no update. The number given through the API decides the same way.
TEST_F(FeedContentTest, ATenPercentRolloutReachesATenthOfTheInstallationsAlways) {
  Serve(r_.rollout_10);
  updater_feed* feed = nullptr;
  std::string message;
  ASSERT_EQ(Open(nullptr, "", "", &feed, &message), UPDATER_OK) << message;
  EXPECT_EQ(updater_feed_rollout(feed), 10);
  constexpr int kInstallations = 1000;
  std::set<int> seen;
  for (int pass = 0; pass < 2; ++pass) {
    std::set<int> this_pass;
    for (int i = 0; i < kInstallations; ++i) {
      const std::string dir = work_ / ("installations/" + std::to_string(i));
      const updater_package* package = nullptr;
      updater_error err = UPDATER_ERROR_INIT;
      ASSERT_EQ(updater_feed_find_for(feed, "1.0", dir.c_str(), &package, &err), UPDATER_OK)
          << err.message;
      if (package) this_pass.insert(i);
      // The number the API reads, given back, decides alike.
      uint32_t number = 0;
      ASSERT_EQ(updater_rollout_number(dir.c_str(), &number, &err), UPDATER_OK) << err.message;
      const updater_package* given = nullptr;
      ASSERT_EQ(updater_feed_find_with_number(feed, "1.0", nullptr, number, &given, &err),
                UPDATER_OK);
      EXPECT_EQ(given != nullptr, package != nullptr) << i;
    }
    if (pass == 0) {
      seen = this_pass;
    } else {
      EXPECT_EQ(this_pass, seen);
    }
  }
  EXPECT_GE(seen.size(), 50u);
  EXPECT_LE(seen.size(), 150u);
  std::printf("a 10%% rollout reached %zu of %d installations\n", seen.size(), kInstallations);
  // Without an installation's number, the feed's package is found as published.
  const updater_package* package = nullptr;
  updater_error err = UPDATER_ERROR_INIT;
  EXPECT_EQ(updater_feed_find(feed, "1.0", &package, &err), UPDATER_OK);
  EXPECT_NE(package, nullptr);
  updater_feed_free(feed);

  // The number is kept 0600, a regular file; updatectl reads the same one.
  struct stat st;
  const std::string first = work_ / "installations/0/updater-client.rollout";
  ASSERT_EQ(lstat(first.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (int i = 0; i < 20; ++i) {
    const std::string dir = work_ / ("installations/" + std::to_string(i));
    RunResult r = RunProgram({Updatectl(), "check", "--update-dir", dir, "greeter", "1.0",
                              FeedUrl()});
    EXPECT_EQ(r.exit_code, seen.count(i) ? 0 : 3) << i << ": " << r.err;
    if (!seen.count(i)) {
      EXPECT_EQ(r.out, "up-to-date greeter 1.0 2.0\n");
      EXPECT_NE(r.err.find("2.0 is rolled out to 10% of the installations"), std::string::npos);
    }
  }
  // Cleaning keeps the number.
  const std::string dir0 = work_ / "installations/0";
  const std::string number_before = ReadFile(first);
  mkdir((work_ / "install").c_str(), 0755);
  EXPECT_EQ(updater_clean(dir0.c_str(), (work_ / "install").c_str(), &err), UPDATER_OK)
      << err.message;
  EXPECT_EQ(ReadFile(first), number_before);
}

// The boundaries of the rule number * 100 < percent * 2^32, and the number's file read without
// following a link and refused when damaged.
TEST_F(FeedContentTest, RolloutNumbersAndTheirFile) {
  struct Case {
    int percent;
    uint32_t number;
    bool sees;
  };
  const Case cases[] = {{0, 0, false},          {1, 0, true},           {10, 429496729, true},
                        {10, 429496730, false}, {99, UINT32_MAX, false}, {100, UINT32_MAX, true},
                        {50, 2147483647, true}, {50, 2147483648u, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(updater_client::InRollout(c.percent, c.number), c.sees)
        << c.percent << "% " << c.number;
  }
  const std::string dir = work_ / "linked";
  mkdir(dir.c_str(), 0700);
  WriteFile(work_ / "elsewhere", "7\n");
  ASSERT_EQ(symlink((work_ / "elsewhere").c_str(), (dir + "/updater-client.rollout").c_str()), 0);
  uint32_t number = 0;
  updater_error err = UPDATER_ERROR_INIT;
  EXPECT_EQ(updater_rollout_number(dir.c_str(), &number, &err), UPDATER_ERR_FILE);
  EXPECT_NE(std::string(err.message).find("can't read the rollout number " + dir),
            std::string::npos)
      << err.message;
  EXPECT_EQ(ReadFile(work_ / "elsewhere"), "7\n");
  for (const char* damaged : {"", "12", "012\n", "4294967296\n", "-1\n", "1 2\n"}) {
    SCOPED_TRACE(damaged);
    unlink((dir + "/updater-client.rollout").c_str());
    WriteFile(dir + "/updater-client.rollout", damaged);
    EXPECT_EQ(updater_rollout_number(dir.c_str(), &number, &err), UPDATER_ERR_FILE);
    EXPECT_NE(std::string(err.message).find("is damaged"), std::string::npos) << err.message;
  }
  unlink((dir + "/updater-client.rollout").c_str());
  WriteFile(dir + "/updater-client.rollout", "4294967295\n");
  EXPECT_EQ(updater_rollout_number(dir.c_str(), &number, &err), UPDATER_OK) << err.message;
  EXPECT_EQ(number, UINT32_MAX);
  // Nothing but the number is left in the directory (no draft).
  EXPECT_EQ(Names(dir), std::vector<std::string>{"updater-client.rollout"});

  // Root drawing in another user's update directory leaves the number to that user.
  if (geteuid() == 0) {
    const std::string users = work_ / "users";
    mkdir(users.c_str(), 0700);
    ASSERT_EQ(chown(users.c_str(), 65534, 65534), 0);
    EXPECT_EQ(updater_rollout_number(users.c_str(), &number, &err), UPDATER_OK) << err.message;
    struct stat st;
    ASSERT_EQ(lstat((users + "/updater-client.rollout").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// Values of the new keys that a client cannot use make the feed unusable, each with its reason;
// tov release refuses to write them.
TEST_F(FeedContentTest, RefusesUnusableValues) {
  const std::string good = ReadFile(r_.beta_unsigned + "/release.json");
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string rollout = "\"rollout\": 50", critical = "\"critical\": true";
  struct Case {
    const char* name;
    std::string text;
    const char* words;
  };
  const Case cases[] = {
      {"a rollout over 100", edit(rollout, "\"rollout\": 101"), "\"rollout\" is not a whole"},
      {"a fractional rollout", edit(rollout, "\"rollout\": 10.5"), "\"rollout\" is not a whole"},
      {"a negative rollout", edit(rollout, "\"rollout\": -1"), "\"rollout\" is not a whole"},
      {"a critical flag as text", edit(critical, "\"critical\": \"yes\""),
       "\"critical\" is not true or false"},
      {"a minimum above the version", edit("\"minimum_version\": \"1.0\"",
                                           "\"minimum_version\": \"2.1\""),
       "its minimum_version 2.1 is newer than its version 2.0"},
      {"a minimum that is no version", edit("\"minimum_version\": \"1.0\"",
                                            "\"minimum_version\": \"one\""),
       "its minimum_version \"one\""},
      {"notes that are not UTF-8", edit("Fixes:", "Fixes\xff:"), "\"notes\" are not UTF-8 text"},
      {"notes with a NUL", edit("Fixes:", "Fixes\\u0000:"), "\"notes\" are not UTF-8 text"},
      {"a notes URL of another scheme", edit(kNotesUrl, "javascript:alert(1)"),
       "\"notes_url\" does not start with http:// or https://"},
      {"a channel that is no name", edit("\"channel\": \"beta\"", "\"channel\": \"be ta\""),
       "its channel \"be ta\" holds a character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "release.json", c.text);
    updater_error err = UPDATER_ERROR_INIT;
    updater_feed* feed = nullptr;
    EXPECT_EQ(updater_feed_open_channel((dir / "release.json").c_str(), "greeter", "beta",
                                        nullptr, nullptr, nullptr, nullptr, &feed, &err),
              UPDATER_ERR_FEED);
    EXPECT_NE(std::string(err.message).find(c.words), std::string::npos) << err.message;
    EXPECT_EQ(feed, nullptr);
  }

  WriteFile(work_ / "bad-notes", "caf\xe9\n");
  WriteFile(work_ / "long-notes", std::string(64 * 1024 + 1, 'a'));
  struct Usage {
    std::vector<std::string> options;
    std::vector<std::string> bases;
    const char* words;
  };
  const std::vector<std::string> base = {"1.0", r_.tree_1_0};
  const Usage usages[] = {
      {{"--rollout", "101"}, base, "--rollout needs a whole percentage from 0 to 100: 101"},
      {{"--rollout", "-5"}, base, "--rollout needs a whole percentage"},
      {{"--channel", "Beta"}, base, "the channel \"Beta\" does not start with a lower-case"},
      {{"--notes", "a", "--notes-file", r_.notes_file}, base, "give one"},
      {{"--notes-file", work_ / "bad-notes"}, base, "the notes are not UTF-8 text"},
      {{"--notes-file", work_ / "long-notes"}, base, "the notes are longer than 64 KiB"},
      // An endless file is read no further than the limit.
      {{"--notes-file", "/dev/zero"}, base, "the notes are longer than 64 KiB"},
      {{"--notes-url", "ftp://x/y"}, base, "does not start with http:// or https://"},
      {{"--minimum-version", "2.0"}, base, "the minimum version 2.0 is not older than the new"},
      {{"--minimum-version", "1.5"}, base,
       "the base version 1.0 is older than the minimum version 1.5"},
  };
  for (const Usage& u : usages) {
    SCOPED_TRACE(u.words);
    std::vector<std::string> argv = {TovProgram(), "release", "--quiet"};
    argv.insert(argv.end(), u.options.begin(), u.options.end());
    argv.insert(argv.end(), {"2.0", r_.tree_2_0, work_ / "never"});
    argv.insert(argv.end(), u.bases.begin(), u.bases.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(u.words), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(work_ / "never"));
  }
}

}  // namespace
