// The progress within one large line of the manifest: the real archive reader and patch writer
// report their way through a large item in steps, and the runner of the phases turns those steps
// into values of progress_percent that the progress window shows, all while one line executes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/update_archive.h"
#include "common/guards.h"
#include "common/status.h"
#include "manifest/action.h"
#include "manifest/apply_manifest.h"
#include "manifest/journal.h"
#include "patch/patch_format.h"
#include "run/shared_state.h"
#include "test_support.h"

namespace {

using namespace testing_support;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kSourceSize = 1 * kMiB;
constexpr size_t kTargetSize = 6 * kMiB;

// A patch from `source` to `target` (longer): their shared length as diff bytes, the rest of the
// target as extra bytes.
std::string MakePatch(const std::string& source, const std::string& target) {
  std::string diff(source.size(), '\0');
  for (size_t i = 0; i < source.size(); ++i) {
    diff[i] = static_cast<char>(static_cast<unsigned char>(target[i]) -
                                static_cast<unsigned char>(source[i]));
  }
  unsigned char triple[kControlTripleSize];
  WriteControlTriple({static_cast<uint32_t>(source.size()),
                      static_cast<uint32_t>(target.size() - source.size()), 0},
                     triple);
  return AssemblePatch(static_cast<uint32_t>(source.size()),
                       ComputeCrc32(source.data(), static_cast<uint32_t>(source.size())),
                       static_cast<uint32_t>(target.size()),
                       std::string(reinterpret_cast<char*>(triple), sizeof triple), diff,
                       target.substr(source.size()));
}

// Every report an observer gets.
struct RecordingObserver : ProgressObserver {
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  void Advance(uint64_t done, uint64_t total) override { reports.emplace_back(done, total); }
};

// Checks that `reports` climb to `total` in at least `steps` steps.
void ExpectSteps(const std::vector<std::pair<uint64_t, uint64_t>>& reports, uint64_t total,
                 size_t steps) {
  ASSERT_GE(reports.size(), steps);
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, total);
    if (i > 0) {
      EXPECT_GE(reports[i].first, reports[i - 1].first);
    }
  }
  EXPECT_EQ(reports.back().first, total);
  EXPECT_LT(reports.front().first, total / 4) << "the first report comes early";
}

class ProgressTest : public ::testing::Test {
 protected:
  // One package for all the tests: a large new file and a patch that makes a large file of a
  // small one. bzip2 at level 1 compresses fast; decoding is as slow as ever.
  static void SetUpTestSuite() {
    update_ = new TempDir();
    source_ = new std::string(RandomBytes(kSourceSize, 1));
    target_ = new std::string(RandomBytes(kTargetSize, 2));
    big_ = new std::string(RandomBytes(kTargetSize, 3));
    WritePackage(update_->path(), "add \"big.bin\"\npatch \"grow.diff\" \"lib/grow.bin\"\n",
                 {{"big.bin", Bzip2Compress(*big_, 1), 0644, true},
                  {"grow.diff", Bzip2Compress(MakePatch(*source_, *target_), 1), 0644, true}});
  }
  static void TearDownTestSuite() {
    delete update_;
    delete source_;
    delete target_;
    delete big_;
  }
  void SetUp() override {
    ASSERT_EQ(update_archive.Open((update_->path() + "/update.tov").c_str()), STATUS_OK);
  }
  void TearDown() override { update_archive.Close(); }

  static TempDir* update_;
  static std::string* source_;
  static std::string* target_;
  static std::string* big_;
};

TempDir* ProgressTest::update_ = nullptr;
std::string* ProgressTest::source_ = nullptr;
std::string* ProgressTest::target_ = nullptr;
std::string* ProgressTest::big_ = nullptr;

TEST_F(ProgressTest, DecodingAnItemAndWritingAPatchedFileReportInSteps) {
  TempDir out;
  const uint64_t stored = ReadFile(update_->path() + "/update.tov").size();  // an upper bound

  // Decoding an item into a file: the stored bytes taken, about every MiB of output.
  RecordingObserver extracting;
  {
    UniqueFd fd(open((out / "big.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(update_archive.ExtractToFd("big.bin", fd.get(), &extracting), STATUS_OK);
  }
  EXPECT_TRUE(ReadFile(out / "big.bin") == *big_);
  ASSERT_FALSE(extracting.reports.empty());
  EXPECT_LT(extracting.reports.back().second, stored);
  ExpectSteps(extracting.reports, extracting.reports.back().second, kTargetSize / kMiB);

  // A patch: its body decoded into memory, then the new file written from it.
  unsigned char raw[kDiffHeaderSize];
  size_t got = 0;
  ASSERT_EQ(update_archive.ReadItemPrefix("grow.diff", raw, sizeof raw, &got), STATUS_OK);
  DiffHeader header;
  ASSERT_EQ(ParseDiffHeader(raw, &header), STATUS_OK);
  const size_t length = kDiffHeaderSize + header.control_length + header.diff_length +
                        header.extra_length;
  std::string patch(length, '\0');
  RecordingObserver decoding;
  ASSERT_EQ(update_archive.ReadItemExactly("grow.diff", &patch[0], length, &decoding), STATUS_OK);
  ExpectSteps(decoding.reports, decoding.reports.back().second, length / kMiB);

  RecordingObserver writing;
  {
    UniqueFd fd(open((out / "grow.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(ApplyDiffBody(header, reinterpret_cast<unsigned char*>(&patch[kDiffHeaderSize]),
                            reinterpret_cast<const unsigned char*>(source_->data()), fd.get(),
                            &writing),
              STATUS_OK);
  }
  EXPECT_TRUE(ReadFile(out / "grow.bin") == *target_);
  ExpectSteps(writing.reports, kTargetSize, kTargetSize / kMiB);
}

TEST_F(ProgressTest, TheValueMovesWithinALargeLine) {
  // The real actions of a one-line manifest in a scratch installation, while another thread
  // watches progress_percent as the progress window does (only more often). By lines alone, the
  // value would stay at 1 while the line executes.
  struct Case {
    const char* name;
    const char* manifest;
    const char* path;
    const std::string* content;
  };
  const Case cases[] = {
      {"a 6 MiB item decoded into a new file", "add \"big.bin\"\n", "big.bin", big_},
      {"a 6 MiB patch body decoded, then a 6 MiB file written",
       "patch \"grow.diff\" \"lib/grow.bin\"\n", "lib/grow.bin", target_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir install;
    WriteFile(install / "lib/grow.bin", *source_);
    char old_cwd[PATH_MAX];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(install.path().c_str()), 0);

    std::string text = c.manifest;  // parsed in place
    ActionQueue queue;
    ASSERT_EQ(ParseManifest(&text[0], &queue), STATUS_OK);
    progress_percent.store(0.0f);
    std::atomic<bool> finished{false};
    std::vector<float> seen;
    std::thread watcher([&] {
      float last = -1.0f;
      while (!finished.load()) {
        const float now = progress_percent.load();
        if (now != last) seen.push_back(now);
        last = now;
      }
    });
    const int status = RunActions(&queue);
    finished.store(true);
    watcher.join();
    EXPECT_TRUE(update_transaction.End());
    EXPECT_EQ(chdir(old_cwd), 0);

    EXPECT_EQ(status, STATUS_OK);
    EXPECT_TRUE(ReadFile(install / c.path) == *c.content);
    // Never back, and 100 at the end, as before.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
    EXPECT_EQ(progress_percent.load(), 100.0f);
    size_t within = 0;
    for (float v : seen) within += v > 1.0f && v < 100.0f;
    EXPECT_GE(within, 4u) << "values seen: " << ::testing::PrintToString(seen);
    std::printf("[ progress ] %s: %zu values within the line\n", c.name, within);
  }
}

}  // namespace
