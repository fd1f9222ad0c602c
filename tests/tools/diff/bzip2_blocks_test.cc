// Compression of archive items: one bzip2 stream that the real bzip2 program decompresses, with a
// block ending at each flush point (bzip2recover, which cuts a stream at its block headers, counts
// them), and the flush points a generated patch gets.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/item_codec.h"
#include "common/status.h"
#include "diff_test_util.h"
#include "test_support.h"
#include "tools/diff/bzip2_blocks.h"
#include "tools/diff/diff_generator.h"

using diffgen_test::Bunzip2;
using diffgen_test::Bytes;
using diffgen_test::Bzip2CompressBlocks;
using testing_support::ListFiles;
using testing_support::RandomBytes;
using testing_support::RunProgram;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Number of compressed blocks in `item`, as bzip2recover finds them.
size_t CountBlocks(const TempDir& dir, const std::string& item) {
  WriteFile(dir / "blocks/item.bz2", item);
  testing_support::RunResult run = RunProgram({"/usr/bin/bzip2recover", dir / "blocks/item.bz2"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  size_t blocks = 0;
  for (const std::string& name : ListFiles(dir / "blocks")) blocks += name.rfind("rec", 0) == 0;
  return blocks;
}

struct FlushCase {
  const char* name;
  std::string data;
  std::vector<size_t> flush_points;
  size_t blocks;  // compressed blocks expected in the stream
};

std::vector<FlushCase> FlushCases() {
  const std::string text = RandomBytes(30000, 1) + std::string(50000, 'a') + RandomBytes(20000, 2);
  return {
      {"Empty", "", {}, 0},
      {"NoFlushPoints", text, {}, 1},
      {"TwoFlushPoints", text, {30000, 80000}, 3},
      {"PointsAtTheEdgesAddNothing", text, {0, 0, 30000, 30000, 100000}, 2},
      {"MoreThanOneLevel9Block", RandomBytes(2000000, 3), {1000}, 4},
  };
}

class Bzip2BlocksTest : public ::testing::TestWithParam<FlushCase> {};

TEST_P(Bzip2BlocksTest, OneStreamWithABlockPerStretch) {
  const FlushCase& c = GetParam();
  std::vector<unsigned char> item;
  ASSERT_EQ(Bzip2CompressBlocks(Bytes(c.data), c.data.size(), c.flush_points.data(),
                                c.flush_points.size(), &item),
            STATUS_OK);
  TempDir dir;
  const std::string stream(item.begin(), item.end());
  EXPECT_TRUE(Bunzip2(dir, stream) == c.data);
  if (c.blocks > 0) {
    EXPECT_EQ(CountBlocks(dir, stream), c.blocks);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Bzip2BlocksTest, ::testing::ValuesIn(FlushCases()),
                         [](const ::testing::TestParamInfo<FlushCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Bzip2Blocks, RefusesFlushPointsOutOfOrderOrPastTheEnd) {
  const std::string data = RandomBytes(1000, 4);
  std::vector<unsigned char> item;
  const size_t backwards[2] = {600, 300};
  EXPECT_EQ(Bzip2CompressBlocks(Bytes(data), data.size(), backwards, 2, &item), STATUS_BAD_DATA);
  const size_t past_end[1] = {1001};
  EXPECT_EQ(Bzip2CompressBlocks(Bytes(data), data.size(), past_end, 1, &item), STATUS_BAD_DATA);
}

// A well-mixed hash of `k` (splitmix64's finalizer).
unsigned Mix(uint64_t k) {
  k += 0x9E3779B97F4A7C15ull;
  k = (k ^ (k >> 30)) * 0xBF58476D1CE4E5B9ull;
  k = (k ^ (k >> 27)) * 0x94D049BB133111EBull;
  return static_cast<unsigned>(k ^ (k >> 31));
}

// A patch whose diff block holds `pattern`-made nonzero bytes: every 4th byte of a random file is
// changed by the next value that `pattern` gives.
DiffPatch PatchWithDiffs(const std::string& old_data, unsigned (*pattern)(size_t)) {
  std::string new_data = old_data;
  size_t k = 0;
  for (size_t i = 2; i < new_data.size(); i += 4) {
    new_data[i] = static_cast<char>(new_data[i] + 1 + pattern(k++) % 255);
  }
  DiffPatch patch;
  EXPECT_EQ(GenerateDiff(Bytes(old_data), old_data.size(), Bytes(new_data), new_data.size(),
                         &patch),
            STATUS_OK);
  return patch;
}

TEST(PlanDiffFlushPoints, CutsALongVariedDiffBlockButKeepsRepeatsTogether) {
  const std::string old_data = RandomBytes(2000000, 5);
  // Varied changes: the diff block is cut into several blocks.
  DiffPatch varied = PatchWithDiffs(old_data, [](size_t k) { return Mix(k); });
  std::vector<size_t> points;
  ASSERT_EQ(PlanDiffFlushPoints(varied, &points), STATUS_OK);
  ASSERT_GE(points.size(), 4u);
  EXPECT_EQ(points.front(), varied.diff_offset());
  EXPECT_LT(points.back(), varied.size());
  for (size_t i = 1; i < points.size(); ++i) EXPECT_LT(points[i - 1], points[i]);

  // The same run of changes again and again, 400 KB apart: one block shares the repeats.
  DiffPatch repeated = PatchWithDiffs(old_data, [](size_t k) { return Mix(k % 100000); });
  ASSERT_EQ(PlanDiffFlushPoints(repeated, &points), STATUS_OK);
  for (size_t p : points) {
    EXPECT_TRUE(p == repeated.diff_offset() || p == repeated.extra_offset()) << p;
  }

  // Either way the item compressed with the planned cuts decompresses to the patch.
  for (const DiffPatch* patch : {&varied, &repeated}) {
    ASSERT_EQ(PlanDiffFlushPoints(*patch, &points), STATUS_OK);
    ItemCompression how;
    how.flush_points = points;
    std::vector<unsigned char> item;
    bool fits = false;
    ASSERT_EQ(CompressItem(ItemCodec::kBzip2, patch->data(), patch->size(), how, &item, &fits),
              STATUS_OK);
    EXPECT_TRUE(fits);
    TempDir dir;
    EXPECT_TRUE(Bunzip2(dir, std::string(item.begin(), item.end())) ==
                std::string(reinterpret_cast<const char*>(patch->data()), patch->size()));
  }
}

}  // namespace

namespace {

// Compression that gives up at a size limit yields exactly the unlimited stream when it fits,
// and nothing when it does not, also for inputs of several level-9 blocks.
TEST(CompressItem, Bzip2SameStreamBelowTheLimitNothingAtIt) {
  for (const std::string& data : {std::string(), std::string(5000, 'x'), RandomBytes(2500000, 8)}) {
    SCOPED_TRACE(data.size());
    std::vector<unsigned char> full, within;
    ASSERT_EQ(Bzip2CompressBlocks(Bytes(data), data.size(), nullptr, 0, &full), STATUS_OK);
    ItemCompression how;
    how.limit = full.size() + 1;
    bool fits = false;
    ASSERT_EQ(CompressItem(ItemCodec::kBzip2, Bytes(data), data.size(), how, &within, &fits),
              STATUS_OK);
    EXPECT_TRUE(fits);
    EXPECT_TRUE(within == full);
    how.limit = full.size();
    ASSERT_EQ(CompressItem(ItemCodec::kBzip2, Bytes(data), data.size(), how, &within, &fits),
              STATUS_OK);
    EXPECT_FALSE(fits);
    EXPECT_TRUE(within.empty());
  }
}

}  // namespace

namespace {

// Inputs whose bzip2 blocks end in the middle of runs of equal bytes, hold far more than 900 kB
// of input (long runs shrink in bzip2's first stage) or exactly the most symbols that runs make.
struct ThreadedCase {
  const char* name;
  std::string data;
};

std::vector<ThreadedCase> ThreadedCases() {
  std::string runs;  // runs of 1 to 300 equal bytes
  for (unsigned k = 0; runs.size() < 3000000; ++k) {
    runs.append(1 + Mix(k) % 300, static_cast<char>(Mix(k + 7)));
  }
  std::string sparse(9000000, '\0');  // a diff block: zeros and a changed byte now and then
  for (size_t i = 0; i < sparse.size(); i += 1 + Mix(i) % 200) sparse[i] = static_cast<char>(Mix(i));
  std::string fours;  // runs of 4, which bzip2's first stage stores as 5 symbols
  for (unsigned k = 0; fours.size() < 2000000; ++k) fours.append(4, static_cast<char>(k % 251));
  return {{"Runs", runs}, {"Sparse", sparse}, {"RunsOfFour", fours},
          {"Random", RandomBytes(2000000, 9)}};
}

// The blocks compressed on several threads and spliced give the stream of one thread, with and
// without flush points, and the same verdict at a size limit.
TEST(CompressItem, Bzip2OnThreadsIsTheStreamOfOneThread) {
  for (const ThreadedCase& c : ThreadedCases()) {
    const std::vector<std::vector<size_t>> point_sets = {
        {}, {40, c.data.size() / 3, c.data.size() / 3 + 1, c.data.size() - 100}};
    for (const std::vector<size_t>& points : point_sets) {
      SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(points.size()) + " points");
      ItemCompression how;
      how.flush_points = points;
      std::vector<unsigned char> serial, threaded;
      bool fits = false;
      ASSERT_EQ(CompressItem(ItemCodec::kBzip2, Bytes(c.data), c.data.size(), how, &serial, &fits),
                STATUS_OK);
      ASSERT_TRUE(fits);
      how.threads = 4;
      ASSERT_EQ(CompressItem(ItemCodec::kBzip2, Bytes(c.data), c.data.size(), how, &threaded,
                             &fits),
                STATUS_OK);
      EXPECT_TRUE(fits);
      EXPECT_TRUE(threaded == serial);
      for (size_t limit : {serial.size() + 1, serial.size(), serial.size() / 2}) {
        how.limit = limit;
        ASSERT_EQ(CompressItem(ItemCodec::kBzip2, Bytes(c.data), c.data.size(), how, &threaded,
                               &fits),
                  STATUS_OK);
        EXPECT_EQ(fits, limit > serial.size()) << limit;
        EXPECT_EQ(threaded.empty(), !fits) << limit;
        if (fits) {
          EXPECT_TRUE(threaded == serial);
        }
      }
    }
  }
  // And the real bzip2 reads it.
  const std::string runs = ThreadedCases()[0].data;
  ItemCompression how;
  how.threads = 3;
  std::vector<unsigned char> item;
  bool fits = false;
  ASSERT_EQ(CompressItem(ItemCodec::kBzip2, Bytes(runs), runs.size(), how, &item, &fits),
            STATUS_OK);
  TempDir dir;
  EXPECT_TRUE(Bunzip2(dir, std::string(item.begin(), item.end())) == runs);
}

// AddressSanitizer maps terabytes of shadow memory, which leaves no address-space cap to set.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// When the threads' compressors find no memory, CompressItem says so (every thread joined),
// whichever thread it was. Run in a child whose address space is capped.
TEST(CompressItem, Bzip2OnThreadsReportsAFailureOfAnyThread) {
  if (kAddressSanitizer) GTEST_SKIP() << "no address-space cap under AddressSanitizer";
  const std::string data = RandomBytes(3000000, 10);
  // With 20 MB to spare, thread stacks fit but not every compressor's 8 MB of work arrays.
  for (size_t spare_mb : {0, 10, 20}) {
    SCOPED_TRACE(spare_mb);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // What is mapped now, plus room for a few thread stacks but not for their compressors.
      size_t pages = 0;
      FILE* statm = std::fopen("/proc/self/statm", "r");
      if (statm == nullptr || std::fscanf(statm, "%zu", &pages) != 1) _exit(100);
      std::fclose(statm);
      rlimit cap;
      cap.rlim_cur = cap.rlim_max =
          pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (spare_mb << 20);
      if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(101);
      ItemCompression how;
      how.threads = 4;
      std::vector<unsigned char> item;
      bool fits = false;
      const int status =
          CompressItem(ItemCodec::kBzip2, Bytes(data), data.size(), how, &item, &fits);
      _exit(status == STATUS_NO_MEMORY && !fits && item.empty() ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  }
}

}  // namespace
