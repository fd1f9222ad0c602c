// Reading release feeds and choosing the package for an installed version, through the C API,
// on the feed that the real tov release writes and on edited copies of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_support.h"
#include "test_support.h"
#include "updater_client.h"

namespace {

using namespace testing_support;
using namespace client_support;

// Replaces the first `from` in `text` with `to`; fails the test when `from` is not there.
std::string Edit(std::string text, const std::string& from, const std::string& to) {
  // The check does not stop the test: a missing `from` is recorded as a failure and the text comes
  // back unedited. Only the first match changes, so an edit of a key that every package has, such
  // as "size", lands in packages[0].
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "the feed lacks " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The result of one open call. The destructor frees the feed when the scope ends, also when an
// ASSERT leaves the test early, and passes null after a refused open. Hand it on by pointer, as
// OpenFeedText does: a copy would hold the same feed and free it a second time.
struct OpenedFeed {
  int rc = -1;
  updater_error err = UPDATER_ERROR_INIT;
  updater_feed* feed = nullptr;
  ~OpenedFeed() { updater_feed_free(feed); }
};

// Opens `text` through a real file and a plain path. It checks nothing itself, so the caller can
// expect either success or a refusal. Give it a fresh `out` each time, since a feed already held
// there would be overwritten without being freed.
void OpenFeedText(const TempDir& dir, const std::string& text, const char* app, OpenedFeed* out) {
  WriteFile(dir / "release.json", text);
  out->rc = updater_feed_open((dir / "release.json").c_str(), app, &out->feed, &out->err);
}

TEST(FeedTest, ReadsTheFeedThatTovReleaseWrites) {
  const Release& release = SignedRelease();
  OpenedFeed opened;
  const std::string path = release.out + "/release.json";
  opened.rc = updater_feed_open(path.c_str(), "greeter", &opened.feed, &opened.err);
  // Fatal, because the calls below need a feed that was opened.
  ASSERT_EQ(opened.rc, UPDATER_OK) << opened.err.message;
  EXPECT_STREQ(opened.err.message, "");
  EXPECT_STREQ(updater_feed_app(opened.feed), "greeter");
  EXPECT_STREQ(updater_feed_version(opened.feed), "2.0");
  // Fatal as well: packages 0 and 1 are dereferenced below. The order matters too, with the full
  // package first and the delta second.
  ASSERT_EQ(updater_feed_package_count(opened.feed), 2u);
  const updater_package* full = updater_feed_package(opened.feed, 0);
  const updater_package* delta = updater_feed_package(opened.feed, 1);
  // One past the last index must give null.
  EXPECT_EQ(updater_feed_package(opened.feed, 2), nullptr);
  EXPECT_EQ(full->kind, UPDATER_PACKAGE_FULL);
  EXPECT_EQ(full->base, nullptr);
  EXPECT_STREQ(full->file, "greeter-2.0-full.tov");
  EXPECT_STREQ(full->signature, "greeter-2.0-full.tov.minisig");
  // The size in the feed is compared with the bytes of the package file that lies beside it.
  EXPECT_EQ(full->size, ReadFile(release.out + "/" + release.full).size());
  EXPECT_EQ(delta->kind, UPDATER_PACKAGE_DELTA);
  EXPECT_STREQ(delta->base, "1.0");
  EXPECT_STREQ(delta->version, "2.0");
  EXPECT_EQ(std::string(delta->sha256).size(), 64u);

  // The same feed as a file:// URL.
  OpenedFeed by_url;
  by_url.rc = updater_feed_open(("file://" + path).c_str(), "greeter", &by_url.feed, &by_url.err);
  EXPECT_EQ(by_url.rc, UPDATER_OK) << by_url.err.message;
}

// Feeds that are refused, each with the code and the words of its message.
TEST(FeedTest, RefusesFeedsItCannotTrustToRead) {
  const std::string good = ReadFile(SignedRelease().out + "/release.json");
  // The text names the delta's own file, so edits that search for it change packages[1] and leave
  // the full package as it was.
  const std::string delta_file = "\"file\": \"greeter-1.0-to-2.0.tov\"";
  struct Case {
    const char* name;
    std::string text;
    const char* app;
    int code;
    const char* words;
  };
  // Each case departs from the good feed in one respect, either the text or the application asked
  // for. Putting "0.5e" before a size of 123 would give 0.5e123, a valid JSON number but not a
  // count of bytes. The first "base": null belongs to the full package, and "base": "1.0" to the
  // delta. For "no packages" the real array is moved under the key "old", behind an empty
  // "packages".
  const std::vector<Case> cases = {
      {"another application's feed", good, "other-app", UPDATER_ERR_FEED,
       "is the release feed of \"greeter\", not of \"other-app\""},
      {"not JSON", "{\"format\": ", "greeter", UPDATER_ERR_FEED, "not JSON: line 1"},
      {"text after the value", good + "x", "greeter", UPDATER_ERR_FEED, "text after the end"},
      {"another format", Edit(good, "tov-release-feed", "something-else"), "greeter",
       UPDATER_ERR_FEED, "\"format\" is not \"tov-release-feed\""},
      {"a newer format version", Edit(good, "\"format_version\": 1", "\"format_version\": 2"),
       "greeter", UPDATER_ERR_FEED, "\"format_version\" is not 1"},
      {"a version that is none", Edit(good, "\"version\": \"2.0\"", "\"version\": \"two\""),
       "greeter", UPDATER_ERR_FEED, "its version \"two\""},
      {"a file outside the directory", Edit(good, delta_file, "\"file\": \"../evil.tov\""),
       "greeter", UPDATER_ERR_FEED, "packages[1].file is not a plain file name"},
      {"a file in a subdirectory", Edit(good, delta_file, "\"file\": \"sub/x.tov\""), "greeter",
       UPDATER_ERR_FEED, "packages[1].file"},
      {"a hidden file", Edit(good, delta_file, "\"file\": \".x.tov\""), "greeter",
       UPDATER_ERR_FEED, "packages[1].file"},
      {"an upper-case hash", Edit(good, "\"sha256\": \"", "\"sha256\": \"A"), "greeter",
       UPDATER_ERR_FEED, "packages[0].sha256 is not 64 lower-case hex digits"},
      {"a negative size", Edit(good, "\"size\": ", "\"size\": -"), "greeter", UPDATER_ERR_FEED,
       "packages[0].size is not a number of bytes"},
      {"a fractional size", Edit(good, "\"size\": ", "\"size\": 0.5e"), "greeter",
       UPDATER_ERR_FEED, "packages[0].size"},
      {"a delta without base", Edit(good, "\"base\": \"1.0\"", "\"base\": null"), "greeter",
       UPDATER_ERR_FEED, "packages[1].base must be a version for a delta"},
      {"a full package with a base", Edit(good, "\"base\": null", "\"base\": \"1.0\""), "greeter",
       UPDATER_ERR_FEED, "packages[0].base must be null"},
      {"an unknown kind", Edit(good, "\"kind\": \"delta\"", "\"kind\": \"patch\""), "greeter",
       UPDATER_ERR_FEED, "packages[1].kind"},
      {"a key twice", Edit(good, "\"app\": \"greeter\",", "\"app\": \"greeter\", \"app\": \"x\","),
       "greeter", UPDATER_ERR_FEED, "the key \"app\" appears twice"},
      {"no packages", Edit(good, "\"packages\": [", "\"packages\": [], \"old\": ["), "greeter",
       UPDATER_ERR_FEED, "it has no \"packages\""},
      {"an application name that is none", good, "no/slash", UPDATER_ERR_ARGUMENT,
       "the application name \"no/slash\""},
  };
  // Every case has its own directory and result, so nothing carries over, and the checks are
  // non-fatal so that one failing case does not hide the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    OpenedFeed opened;
    OpenFeedText(dir, c.text, c.app, &opened);
    EXPECT_EQ(opened.rc, c.code) << updater_result_name(opened.rc) << ": " << opened.err.message;
    // The code is reported twice, as the return value and in the error struct, and both must
    // agree.
    EXPECT_EQ(opened.err.code, c.code);
    EXPECT_EQ(opened.feed, nullptr);
    EXPECT_NE(std::string(opened.err.message).find(c.words), std::string::npos)
        << opened.err.message;
  }

  // Keys it does not know, and escapes in their strings, are passed over.
  TempDir dir;
  OpenedFeed opened;
  OpenFeedText(dir,
               Edit(good, "\"app\": \"greeter\",",
                    "\"app\": \"gr\\u0065eter\", \"note\": {\"text\": \"\\u00e9\\ud83d\\ude00\\n\", "
                    "\"list\": [1, 2.5e3, true, false, null]},"),
               "greeter", &opened);
  EXPECT_EQ(opened.rc, UPDATER_OK) << opened.err.message;
}

TEST(FeedTest, FindsTheDeltaForTheInstalledVersionElseTheFullPackage) {
  OpenedFeed opened;
  const std::string path = SignedRelease().out + "/release.json";
  opened.rc = updater_feed_open(path.c_str(), "greeter", &opened.feed, &opened.err);
  ASSERT_EQ(opened.rc, UPDATER_OK) << opened.err.message;
  struct Case {
    const char* installed;
    int rc;
    const char* file;  // nullptr: nothing to do
  };
  // Versions are ordered by their parts, not as plain text: 1.10 is above 1.0 yet below 2.0 and
  // has no delta, so it gets the full package, while 10.0 is above 2.0 and gets nothing. 2.0~rc1
  // sorts before 2.0 and is still updated.
  const Case cases[] = {
      {"1.0", UPDATER_OK, "greeter-1.0-to-2.0.tov"},
      {"1.00", UPDATER_OK, "greeter-1.0-to-2.0.tov"},     // the same version, written otherwise
      {"0:1.0-0", UPDATER_OK, "greeter-1.0-to-2.0.tov"},
      {"0.9", UPDATER_OK, "greeter-2.0-full.tov"},
      {"1.10", UPDATER_OK, "greeter-2.0-full.tov"},
      {"2.0~rc1", UPDATER_OK, "greeter-2.0-full.tov"},
      {"2.0", UPDATER_OK, nullptr},
      {"2.0.1", UPDATER_OK, nullptr},
      {"10.0", UPDATER_OK, nullptr},
      {"1:0.5", UPDATER_OK, nullptr},                     // an epoch outranks every version
      {"", UPDATER_ERR_ARGUMENT, nullptr},
      {"v1", UPDATER_ERR_ARGUMENT, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    // A pointer that is not null to begin with, so the null expected below proves that the call
    // itself cleared it.
    const updater_package* package = reinterpret_cast<const updater_package*>(1);
    updater_error err = UPDATER_ERROR_INIT;
    EXPECT_EQ(updater_feed_find(opened.feed, c.installed, &package, &err), c.rc) << err.message;
    if (c.file) {
      ASSERT_NE(package, nullptr);
      EXPECT_STREQ(package->file, c.file);
    } else {
      // Null stands both for "nothing to do" and for a refused version; only the return code tells
      // them apart.
      EXPECT_EQ(package, nullptr);
    }
  }

  // Without a full package, a version that no delta serves has no update.
  TempDir dir;
  std::string text = ReadFile(path);
  // Finds the package objects by their indentation in the written feed. Erasing from the first to
  // the start of the second removes the full package together with its comma, so the rest is still
  // valid JSON.
  size_t first = text.find("    {"), second = text.find("    {", first + 1);
  text.erase(first, second - first);
  OpenedFeed deltas_only;
  OpenFeedText(dir, text, "greeter", &deltas_only);
  ASSERT_EQ(deltas_only.rc, UPDATER_OK) << deltas_only.err.message;
  const updater_package* package = nullptr;
  updater_error err = UPDATER_ERROR_INIT;
  EXPECT_EQ(updater_feed_find(deltas_only.feed, "0.9", &package, &err), UPDATER_ERR_FEED);
  EXPECT_NE(std::string(err.message).find("has no full package and no delta for 0.9"),
            std::string::npos)
      << err.message;
  // The same feed still serves 1.0, which has a delta, so the failure above concerns the installed
  // version and not the feed.
  EXPECT_EQ(updater_feed_find(deltas_only.feed, "1.0", &package, &err), UPDATER_OK);
}

TEST(FeedTest, ReadsFeedsOverHttpWithClearErrors) {
  const Release& release = SignedRelease();
  HttpServer server(release.out);
  OpenedFeed opened;
  opened.rc = updater_feed_open(server.Url("release.json").c_str(), "greeter", &opened.feed,
                                &opened.err);
  ASSERT_EQ(opened.rc, UPDATER_OK) << opened.err.message;
  EXPECT_EQ(updater_feed_package_count(opened.feed), 2u);

  struct Case {
    const char* name;
    std::string location;
    std::string faults;
    int code;
    std::string words;
  };
  // The codes separate an HTTP error answer, a connection that fails, an unsupported scheme and an
  // unreadable file. The words for the failed connection stop after the colon, leaving the reason
  // that follows unchecked.
  const std::vector<Case> cases = {
      {"missing", server.Url("nothing.json"), "", UPDATER_ERR_HTTP,
       "can't download " + server.Url("nothing.json") + ": the server answered HTTP 404"},
      {"server error", server.Url("release.json"), "release.json status 500\n", UPDATER_ERR_HTTP,
       "the server answered HTTP 500"},
      {"no server", "http://127.0.0.1:1/release.json", "", UPDATER_ERR_NETWORK,
       "can't download http://127.0.0.1:1/release.json: "},
      {"another scheme", "ftp://127.0.0.1/release.json", "", UPDATER_ERR_ARGUMENT,
       "only http://, https:// and file:// URLs"},
      {"a missing file", "/nonexistent/release.json", "", UPDATER_ERR_FILE,
       "can't open /nonexistent/release.json: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on each turn, even to an empty text, because the cases share one server and the 500 is
    // meant for a single case.
    server.SetFaults(c.faults);
    OpenedFeed failed;
    failed.rc = updater_feed_open(c.location.c_str(), "greeter", &failed.feed, &failed.err);
    EXPECT_EQ(failed.rc, c.code) << failed.err.message;
    EXPECT_NE(std::string(failed.err.message).find(c.words), std::string::npos)
        << failed.err.message;
  }
}

}  // namespace
