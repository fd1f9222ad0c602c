// The C API as a whole: the version it states, and its use from two threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "client_support.h"
#include "test_support.h"
#include "updater_client.h"

namespace {

using client_support::HttpServer;
using client_support::SignedRelease;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(ApiTest, TheLibraryStatesTheVersionOfItsHeader) {
  int major = -1, minor = -1, patch = -1;
  const std::string text = updater_client_version(&major, &minor, &patch);
  EXPECT_EQ(major, UPDATER_CLIENT_VERSION_MAJOR);
  EXPECT_EQ(minor, UPDATER_CLIENT_VERSION_MINOR);
  EXPECT_EQ(patch, UPDATER_CLIENT_VERSION_PATCH);
  EXPECT_EQ(text, std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch));
  EXPECT_EQ(UPDATER_CLIENT_VERSION_NUMBER, major * 10000 + minor * 100 + patch);
  EXPECT_STREQ(updater_client_version(nullptr, nullptr, nullptr), text.c_str());
}

// What one thread of an application does: read the feed, pick the package, download and check
// it into its own update directory, and read the state there. Returns "" or what went wrong.
std::string OneUpdate(const std::string& feed_url, const std::string& update_dir,
                      const std::string& key) {
  updater_error err = UPDATER_ERROR_INIT;
  updater_feed* feed = nullptr;
  if (updater_feed_open(feed_url.c_str(), "greeter", &feed, &err) != UPDATER_OK) {
    return std::string("feed: ") + err.message;
  }
  std::string problem;
  const updater_package* package = nullptr;
  updater_outcome outcome = UPDATER_OUTCOME_INIT;
  if (updater_feed_find_for(feed, "1.0", update_dir.c_str(), &package, &err) != UPDATER_OK ||
      !package) {
    problem = std::string("find: ") + err.message;
  } else if (updater_download(feed, package, update_dir.c_str(), key.c_str(), nullptr, nullptr,
                              &err) != UPDATER_OK) {
    problem = std::string("download: ") + err.message;
  } else if (updater_read_state(update_dir.c_str(), update_dir.c_str(), &outcome, &err) !=
             UPDATER_OK) {
    problem = std::string("state: ") + err.message;
  } else if (outcome.state != UPDATER_STATE_PENDING) {
    problem = "state " + std::to_string(outcome.state) + ", not pending";
  }
  updater_feed_free(feed);
  return problem;
}

// Two threads of one application run the whole client side at once, each with its own update
// directory, several times over: each gets the package whole and checked, and nothing of one
// thread's errors or buffers reaches the other.
TEST(ApiTest, TwoThreadsUseTheLibraryAtOnce) {
  const auto& release = SignedRelease();
  HttpServer server(release.out);
  TempDir work;
  const std::string key = work / "updater.pub";
  WriteFile(key, ReadFile(release.keys.public_key));
  const std::string feed_url = server.Url("release.json");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string problems[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
      const std::string update_dir = work / ("update-" + std::to_string(round) + "-" + std::to_string(t));
      threads[t] = std::thread([&, t, update_dir] { problems[t] = OneUpdate(feed_url, update_dir, key); });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 2; ++t) {
      EXPECT_EQ(problems[t], "") << "thread " << t;
      const std::string update_dir = work / ("update-" + std::to_string(round) + "-" + std::to_string(t));
      EXPECT_EQ(ReadFile(update_dir + "/update.tov"), ReadFile(release.out + "/" + release.delta));
    }
  }
}

}  // namespace
