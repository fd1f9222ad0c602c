// The publishing step of tov release alone, on real directories: the order in which the files of a
// release appear in (and leave) the published directory, watched with inotify, and what a failure
// in the middle leaves there.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/guards.h"
#include "test_support.h"
#include "tools/tov/publish.h"

namespace {

using namespace testing_support;

// What happens to the entries of a directory, in order: "+NAME" when a name appears (created or
// renamed in), "-NAME" when it goes (removed or renamed away).
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_TRUE(fd_.valid());
    EXPECT_GE(inotify_add_watch(fd_.get(), dir.c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM),
              0);
  }
  std::vector<std::string> Events() {
    std::vector<std::string> events;
    alignas(struct inotify_event) char buf[65536];
    for (ssize_t n; (n = read(fd_.get(), buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(p);
        if (e->len) events.push_back(((e->mask & (IN_CREATE | IN_MOVED_TO)) ? "+" : "-") +
                                     std::string(e->name));
        p += sizeof(struct inotify_event) + e->len;
      }
    }
    return events;
  }

 private:
  UniqueFd fd_;
};

const char kFull[] = "app-2.0-full.tov", kDelta[] = "app-1.0-to-2.0.tov",
           kOldDelta[] = "app-0.9-to-2.0.tov", kFeed[] = "release.json";

using Names = std::vector<std::string>;

// The files of the new release, as they stand in the work directory.
Names NewFiles() {
  return {kFull, kFull + std::string(".minisig"), kDelta, kDelta + std::string(".minisig"), kFeed};
}

// A published directory that holds an earlier run (its feed, packages and signatures, one of them
// a delta the new feed drops) and, inside it as tov release makes it, the finished new release.
struct Release {
  TempDir out;
  std::string work = out / ".tov-release-test";
  std::vector<tov::PublishedPackage> packages = {
      {kFull, true, true}, {kDelta, true, true}, {kOldDelta, false, false}};

  Release() {
    for (const std::string& name : Names({kFeed, kDelta, kDelta + std::string(".minisig"),
                                          kOldDelta, kOldDelta + std::string(".minisig")})) {
      WriteFile(out / name, "old " + name);
    }
    for (const std::string& name : NewFiles()) {
      WriteFile(work + "/" + name, "new " + name);
    }
  }
};

TEST(TovPublishTest, TheOldFeedGoesFirstEachPackageBeforeItsSignatureTheNewFeedLast) {
  Release r;
  DirectoryWatch watch(r.out.path());
  std::vector<std::string> removed;
  std::string error;
  ASSERT_TRUE(tov::PublishRelease(r.work, r.out.path(), r.packages, kFeed, &removed, &error))
      << error;
  EXPECT_EQ(watch.Events(),
            (std::vector<std::string>{"-release.json",
                                      "+app-2.0-full.tov", "+app-2.0-full.tov.minisig",
                                      "-app-1.0-to-2.0.tov.minisig", "+app-1.0-to-2.0.tov",
                                      "+app-1.0-to-2.0.tov.minisig",
                                      "-app-0.9-to-2.0.tov.minisig", "-app-0.9-to-2.0.tov",
                                      "+release.json"}));
  EXPECT_EQ(removed, std::vector<std::string>{kOldDelta});
  for (const std::string& name : NewFiles()) {
    EXPECT_EQ(ReadFile(r.out / name), "new " + name);
  }
  EXPECT_FALSE(FileExists(r.out / kOldDelta));
  EXPECT_EQ(ListFiles(r.work), std::vector<std::string>{});
}

// A failure stops publishing where it happens: what is in place stays, and the directory holds no
// feed, so that no reader is sent to a package that is not there or not the one the feed names.
TEST(TovPublishTest, AFailureInTheMiddleLeavesNoFeed) {
  const struct {
    const char* what;
    std::function<void(Release&)> spoil;
    const char* error;
    Names events;
    Names left_in_work;
  } cases[] = {
      {"a directory stands where the delta goes",
       [](Release& r) {
         std::remove((r.out / kDelta).c_str());
         WriteFile(r.out / kDelta + "/file", "x");
       },
       "can't rename into place ",
       {"-release.json", "+app-2.0-full.tov", "+app-2.0-full.tov.minisig",
        "-app-1.0-to-2.0.tov.minisig"},
       {kDelta, kDelta + std::string(".minisig"), kFeed}},
      {"the delta's signature is gone from the work directory",
       [](Release& r) { std::remove((r.work + "/" + kDelta + ".minisig").c_str()); },
       "can't rename into place ",
       {"-release.json", "+app-2.0-full.tov", "+app-2.0-full.tov.minisig",
        "-app-1.0-to-2.0.tov.minisig", "+app-1.0-to-2.0.tov"},
       {kFeed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Release r;
    c.spoil(r);
    DirectoryWatch watch(r.out.path());
    std::vector<std::string> removed;
    std::string error;
    EXPECT_FALSE(tov::PublishRelease(r.work, r.out.path(), r.packages, kFeed, &removed, &error));
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(watch.Events(), c.events);
    EXPECT_FALSE(FileExists(r.out / kFeed));
    EXPECT_EQ(ReadFile(r.out / kFull), std::string("new ") + kFull);
    EXPECT_EQ(ListFiles(r.work), c.left_in_work);
    EXPECT_TRUE(FileExists(r.out / kOldDelta)) << "the steps after the failure did not run";
  }
}

// A release signed by two keys: the old feed and every old signature of it go first (by any key:
// a signature of an earlier feed must not stand beside the new one), each package's old
// signatures of every key go before it comes, the further key's signature follows the first's,
// and the feed's signatures come right before the feed. A name that only looks like a signature
// of another key stays.
TEST(TovPublishTest, SignaturesOfEveryKeyGoAndComeWithTheirFiles) {
  TempDir out;
  const std::string work = out / ".tov-release-test";
  const std::string old_id = "0123456789ABCDEF", new_id = "FEDCBA9876543210";
  for (const std::string& name :
       Names({kFeed, kFeed + std::string(".minisig"), kFeed + ("." + old_id + ".minisig"), kFull,
              kFull + std::string(".minisig"), kFull + ("." + old_id + ".minisig"),
              kFull + std::string(".notakeyid.minisig")})) {
    WriteFile(out / name, "old " + name);
  }
  const Names new_files = {kFull, kFull + std::string(".minisig"),
                           kFull + ("." + new_id + ".minisig"), kFeed,
                           kFeed + std::string(".minisig"), kFeed + ("." + new_id + ".minisig")};
  for (const std::string& name : new_files) WriteFile(work + "/" + name, "new " + name);
  std::vector<tov::PublishedPackage> packages = {
      {kFull, true, true, {kFull + ("." + new_id + ".minisig")}}};
  DirectoryWatch watch(out.path());
  std::vector<std::string> removed;
  std::string error;
  ASSERT_TRUE(tov::PublishRelease(work, out.path(), packages, kFeed, &removed, &error,
                                  {kFeed + std::string(".minisig"),
                                   kFeed + ("." + new_id + ".minisig")}))
      << error;
  EXPECT_EQ(watch.Events(),
            (Names{"-release.json", "-release.json.minisig",
                   "-release.json." + old_id + ".minisig", "-app-2.0-full.tov.minisig",
                   "-app-2.0-full.tov." + old_id + ".minisig", "+app-2.0-full.tov",
                   "+app-2.0-full.tov.minisig", "+app-2.0-full.tov." + new_id + ".minisig",
                   "+release.json.minisig", "+release.json." + new_id + ".minisig",
                   "+release.json"}));
  for (const std::string& name : new_files) EXPECT_EQ(ReadFile(out / name), "new " + name);
  EXPECT_TRUE(FileExists(out / (kFull + std::string(".notakeyid.minisig"))));
  EXPECT_FALSE(FileExists(out / (kFeed + ("." + old_id + ".minisig"))));
}

}  // namespace
