// Nothing is waited for without bound and the feed's numbers are not trusted: many keys, a huge
// size, a small disk (a tmpfs mount, as root), a full disk during the download, a signature by
// another key, a feed read that is cancelled or takes too long. Against a real HTTP server on
// 127.0.0.1 and a release made by the real tov and signed by the real minisign.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client_support.h"
#include "json.h"
#include "minisign_support.h"
#include "test_support.h"
#include "updater_client.h"

namespace {

using namespace testing_support;
using namespace client_support;

class LimitsTest : public ::testing::Test {
 protected:
  LimitsTest() : release_(SignedRelease()) {
    CopyTree(release_.out, work_ / "served");
    server_.reset(new HttpServer(work_ / "served"));
  }
  ~LimitsTest() override { updater_set_time_limits(0, 0); }

  // The requests for paths ending in `suffix`. The server records a request once it has sent its
  // answer, which may be after the client has read it: the count is read again for a while
  // until it reaches `expected`.
  int CountRequests(const std::string& suffix, int expected = 0) {
    int n = 0;
    for (int tries = 0; tries < 100; ++tries) {
      n = 0;
      for (const std::string& line : server_->RequestLines()) {
        const std::string path = line.substr(0, line.find(" range="));
        if (path.size() >= suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
          ++n;
        }
      }
      if (n >= expected) break;
      usleep(20 * 1000);
    }
    return n;
  }

  // Downloads the update for 1.0 into `update` with `key`; the download's code and message.
  int Download(const std::string& update, const std::string& key, std::string* message,
               updater_progress_fn progress = nullptr, void* user = nullptr,
               const char* installed = "1.0") {
    updater_error err = UPDATER_ERROR_INIT;
    updater_feed* feed = nullptr;
    if (updater_feed_open(server_->Url("release.json").c_str(), "greeter", &feed, &err) != 0) {
      *message = err.message;
      return err.code;
    }
    const updater_package* package = nullptr;
    int rc = updater_feed_find(feed, installed, &package, &err);
    if (rc == UPDATER_OK) {
      rc = updater_download(feed, package, update.c_str(), key.empty() ? nullptr : key.c_str(),
                            progress, user, &err);
    }
    *message = err.message;
    updater_feed_free(feed);
    return rc;
  }

  const Release& release_;
  TempDir work_;
  std::unique_ptr<HttpServer> server_;
};

// A JSON text of `count` distinct keys in one object: a reader that checks for duplicates by
// comparing every pair does not finish it within the test's timeout.
std::string ManyKeys(size_t count, const std::string& tail) {
  std::string text = "{";
  for (size_t i = 0; i < count; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  return text + tail + "}";
}

TEST_F(LimitsTest, AFeedWithManyKeysIsReadInLinearTime) {
  // Half a million keys in the reader itself (8 MB of text).
  updater_client::JsonValue value;
  std::string why;
  ASSERT_TRUE(updater_client::ParseJson(ManyKeys(500000, "\"end\":1"), &value, &why)) << why;
  EXPECT_EQ(value.object.size(), 500001u);
  EXPECT_FALSE(updater_client::ParseJson(ManyKeys(500000, "\"k499999\":1"), &value, &why));
  EXPECT_NE(why.find("the key \"k499999\" appears twice"), std::string::npos) << why;

  // And a feed of 80,000 unknown keys (just under its 1 MiB), through the C API.
  std::string feed = ReadFile(release_.out + "/release.json");
  const std::string many = ManyKeys(80000, "");
  feed.insert(1, many.substr(1, many.size() - 2));
  ASSERT_LT(feed.size(), 1u << 20);
  WriteFile(work_ / "served/release.json", feed);
  updater_feed* opened = nullptr;
  updater_error err = UPDATER_ERROR_INIT;
  ASSERT_EQ(updater_feed_open(server_->Url("release.json").c_str(), "greeter", &opened, &err),
            UPDATER_OK)
      << err.message;
  EXPECT_STREQ(updater_feed_version(opened), "2.0");
  updater_feed_free(opened);
}

TEST_F(LimitsTest, TheFeedsNumbersAreNotTrusted) {
  // A size beyond 2 GiB is refused with the feed, before a package is fetched.
  std::string feed = ReadFile(release_.out + "/release.json");
  const std::string size = "\"size\": " + std::to_string(ReadFile(release_.out + "/" +
                                                                  release_.delta).size());
  ASSERT_NE(feed.find(size), std::string::npos);
  feed.replace(feed.find(size), size.size(), "\"size\": 3000000000");
  WriteFile(work_ / "served/release.json", feed);
  std::string message;
  EXPECT_EQ(Download(work_ / "update", "", &message), UPDATER_ERR_FEED);
  EXPECT_NE(message.find(".size 3000000000 is beyond the 2 GiB that a package may have"),
            std::string::npos)
      << message;
  EXPECT_EQ(CountRequests(".tov"), 0) << server_->Requests();
}

TEST_F(LimitsTest, ASignatureByAnotherKeyIsRefusedBeforeThePackageIsFetched) {
  const minisign_support::KeyPair other = minisign_support::MakeKeyPair(work_.path(), "other");
  std::string message;
  EXPECT_EQ(Download(work_ / "update", other.public_key, &message), UPDATER_ERR_SIGNATURE);
  EXPECT_NE(message.find(".minisig: "), std::string::npos) << message;
  // Both signatures (the delta's, then the full package's) and no package.
  EXPECT_EQ(CountRequests(".minisig", 2), 2) << server_->Requests();
  EXPECT_EQ(CountRequests(".tov"), 0) << server_->Requests();
  EXPECT_EQ(Names(work_ / "update"), std::vector<std::string>{});
}

int CancelAtOnce(void*, uint64_t, uint64_t) { return 1; }

TEST_F(LimitsTest, AFeedReadCanBeCancelledAndHasATimeLimit) {
  server_->SetFaults("release.json drip 1\n");
  updater_feed* feed = nullptr;
  updater_error err = UPDATER_ERROR_INIT;
  EXPECT_EQ(updater_feed_open_with_progress(server_->Url("release.json").c_str(), "greeter",
                                            CancelAtOnce, nullptr, &feed, &err),
            UPDATER_ERR_CANCELLED);
  EXPECT_EQ(feed, nullptr);
  EXPECT_NE(std::string(err.message).find("was cancelled"), std::string::npos) << err.message;

  // Dripped a byte every 20 ms, the feed takes many seconds: beyond a limit of one.
  updater_set_time_limits(1, 1);
  EXPECT_EQ(updater_feed_open(server_->Url("release.json").c_str(), "greeter", &feed, &err),
            UPDATER_ERR_NETWORK);
  EXPECT_NE(std::string(err.message).find("it took longer than 1 s"), std::string::npos)
      << err.message;
}

// A tmpfs of `size` mounted on `dir` (as root); unmounted on destruction.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const char* size) : dir_(dir) {
    mkdir(dir.c_str(), 0700);
    mounted_ = geteuid() == 0 &&
               mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

struct Filler {
  std::string path;
  bool filled = false;
};

// Fills the disk once the first bytes of the package have arrived.
int FillTheDisk(void* user, uint64_t done, uint64_t) {
  Filler* filler = static_cast<Filler*>(user);
  if (done == 0 || filler->filled) return 0;
  filler->filled = true;
  int fd = open(filler->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string block(4096, 'x');
  while (fd != -1 && write(fd, block.data(), block.size()) > 0) {
  }
  if (fd != -1) close(fd);
  return 0;
}

TEST_F(LimitsTest, ASmallDiskIsRefusedBeforeTheDownloadAndAFullOneLosesThePartialFile) {
  SmallDisk small(work_ / "small", "1m");
  if (!small.mounted()) {
    std::printf("NOT run: mounting a tmpfs needs root\n");
    GTEST_SKIP() << "NOT run: mounting a tmpfs needs root";
  }
  // 1 MiB cannot hold a package and the margin: refused before the package is fetched, saying
  // how much is needed.
  std::string message;
  EXPECT_EQ(Download(work_ / "small/update", "", &message), UPDATER_ERR_SPACE);
  EXPECT_NE(message.find("not enough free space in " + work_ / "small/update" + " for " +
                         release_.delta + ": "),
            std::string::npos)
      << message;
  EXPECT_NE(message.find(" bytes are needed ("), std::string::npos) << message;
  EXPECT_EQ(CountRequests(".tov"), 0) << server_->Requests();

  // Room enough at first, and the disk fills up during the download (of the full package, which
  // spans several pages of the tmpfs): the partial file goes.
  SmallDisk larger(work_ / "larger", "3m");
  ASSERT_TRUE(larger.mounted());
  server_->SetFaults(release_.full + " drip 100\n");
  Filler filler{work_ / "larger/filler"};
  EXPECT_EQ(Download(work_ / "larger/update", "", &message, FillTheDisk, &filler, "0.9"),
            UPDATER_ERR_SPACE);
  EXPECT_TRUE(filler.filled);
  EXPECT_NE(message.find("No space left on device; the partial download ("), std::string::npos)
      << message;
  EXPECT_NE(message.find(" bytes) was removed"), std::string::npos) << message;
  EXPECT_EQ(Names(work_ / "larger/update"), std::vector<std::string>{});
}

}  // namespace
