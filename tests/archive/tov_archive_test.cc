// The TOV reader on real files: hand-built malformed headers and indexes, archives from the real
// writer, sparse files that reach the signed 32-bit limits.
#include "archive/tov_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "raw_archive.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace raw_archive;

// Closes the archive at the end of a scope.
struct ArchiveCloser {
  void operator()(TovArchive* a) const {
    if (a) archive_close(a);
  }
};
using ArchivePtr = std::unique_ptr<TovArchive, ArchiveCloser>;

// Every call for one `dir` overwrites the same file, so an archive from an earlier call must no
// longer be in use. The callers' loops keep to this, as each pointer is gone before the next
// round. The result is null when archive_open refuses the bytes.
ArchivePtr OpenBytes(const TempDir& dir, const std::string& bytes) {
  std::string path = dir / "test.tov";
  WriteFile(path, bytes);
  return ArchivePtr(archive_open(path.c_str()));
}

// Reads into a buffer of exactly `count` bytes, then cuts it to what was delivered. Results 0 and
// -1 both give an empty string, so a caller that must tell the end of the data from a failure has
// to look at `*result`. `count` must not be negative, as it becomes the buffer size.
std::string ReadSlice(TovArchive* archive, const TovItem* item, int32_t offset, int32_t count,
                      int32_t* result) {
  std::string buf(static_cast<size_t>(count), '\0');
  *result = archive_read_item(archive, item, offset, buf.data(), count);
  buf.resize(*result > 0 ? static_cast<size_t>(*result) : 0);
  return buf;
}

TEST(TovArchiveTest, NameHashIsLowEightBitsOfTimes37) {
  // Each step multiplies the hash by 37 and adds the next byte. For "ab" that is 97 * 37 + 98 =
  // 3687, whose low eight bits are 103; for two bytes of 0x80 it is 128 * 37 + 128 = 4864 = 19 *
  // 256, which leaves 0.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 0}, {"a", 97}, {"ab", 103}, {"update.manifest", 56}, {"\xff", 255}, {"\x80\x80", 0},
  };
  for (const auto& [name, bucket] : cases) {
    EXPECT_EQ(archive_name_hash(name.c_str()), bucket) << '"' << name << '"';
  }
}

TEST(TovArchiveTest, MissingFileDoesNotOpen) {
  TempDir dir;
  EXPECT_EQ(archive_open((dir / "absent.tov").c_str()), nullptr);
  // On Linux a directory can be opened for reading and fails only when it is read, so this takes
  // another path than the absent file.
  EXPECT_EQ(archive_open(dir.path().c_str()), nullptr);  // a directory
}

TEST(TovArchiveTest, MalformedHeaderOrIndexDoesNotOpen) {
  // 17 bytes: three 4-byte fields, then "item" and its NUL. The index size cases below are set
  // against this number: 18 claims a byte the file lacks, and 16 leaves the NUL outside the index.
  const std::string good = NamedEntry(8, 4, "item");  // the item's 4 bytes are "data"
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty file", ""},
      {"three bytes", "TOV"},
      {"magic alone", "TOV1"},
      {"seven bytes", "TOV1" + std::string(3, '\0')},
      {"last magic byte differs", IndexLast("data", good).replace(3, 1, "2")},
      {"lower-case magic", IndexLast("data", good).replace(0, 4, "tov1")},
      {"index offset past the end", Header(1000) + "data" + Be32(14) + good},
      {"index offset at 2^31", Header(0x80000000u) + "data" + Be32(14) + good},
      {"index offset at the last 3 bytes", Header(9) + "abc"},
      {"index size 0", IndexLast("data", good, 0)},
      {"index size 0 and nothing after it", IndexLast("data", "", 0)},
      {"index size one more than the bytes left", IndexLast("data", good, good.size() + 1)},
      {"index size 2^31", IndexLast("data", good, 0x80000000u)},
      {"index size 2^32 - 1", IndexLast("data", good, 0xffffffffu)},
      {"only entry has an empty name (13 bytes)", IndexLast("data", NamedEntry(8, 4, ""))},
      {"last name without NUL", IndexLast("data", good + Entry(8, 4, 0644, "tail"))},
      {"only name without NUL", IndexLast("data", Entry(8, 4, 0644, "item"))},
      // The NUL is the byte just past the index: it must not be looked at.
      {"index size ends just before the NUL", IndexLast("data", good, good.size() - 1)},
  };
  // Entries that stop 1 to 13 bytes short of the index size: too few for another entry.
  for (int extra = 1; extra < kTovMinEntryBytes; ++extra) {
    // "x" makes a 14-byte entry, so even the longest piece, 13 bytes, lacks at least the final
    // NUL. The index size counts the piece as well, which makes the leftover bytes the only
    // defect.
    std::string tail = NamedEntry(8, 4, "x").substr(0, static_cast<size_t>(extra));
    cases.push_back({"entries stop " + std::to_string(extra) + " bytes short",
                     IndexLast("data", good + tail)});
  }
  TempDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(OpenBytes(dir, c.bytes), nullptr) << c.name;
  }
}

TEST(TovArchiveTest, WellFormedHandBuiltArchivesOpen) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> names;  // each found by lookup
  };
  // An entry with an empty name takes 13 bytes and is refused above when it stands alone. Here
  // another 14-byte entry follows it, so 27 bytes remain where it starts and it is accepted.
  const std::vector<Case> cases = {
      {"one entry", IndexLast("data", NamedEntry(8, 4, "item")), {"item"}},
      {"empty name followed by another entry",
       IndexLast("data", NamedEntry(8, 4, "") + NamedEntry(8, 4, "b")),
       {"", "b"}},
      {"index before the items", IndexFirst({{"late", 0, 4}}, "data"), {"late"}},
      {"bytes no entry covers are ignored",
       IndexLast("junk" + std::string(100, '\xff'), NamedEntry(8, 4, "item")), {"item"}},
      {"a name with bytes above 127", IndexLast("data", NamedEntry(8, 4, "caf\xc3\xa9")),
       {"caf\xc3\xa9"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    ArchivePtr archive = OpenBytes(dir, c.bytes);
    ASSERT_NE(archive, nullptr) << c.name;
    for (const std::string& name : c.names) {
      const TovItem* item = archive_lookup(archive.get(), name.c_str());
      ASSERT_NE(item, nullptr) << c.name << ": " << name;
      EXPECT_STREQ(item->name, name.c_str());
      // Holds for all cases because every entry above is built with length 4 and the default
      // flags; a new case must do the same.
      EXPECT_EQ(item->length, 4);
      EXPECT_EQ(item->flags, 0644u);
    }
  }
}

// Cutting a real archive anywhere short of its full length always cuts the index (it comes
// last) or the index offset's target: no cut opens.
TEST(TovArchiveTest, EveryTruncationFailsToOpen) {
  TempDir dir;
  WriteArchive(dir / "full.tov", {{"update.manifest", "add a\n"}, {"a", "contents of a"}});
  std::string full = ReadFile(dir / "full.tov");
  // Shows that the uncut bytes open, without which the loop below could pass for an unrelated
  // reason.
  ASSERT_NE(OpenBytes(dir, full), nullptr);
  for (size_t size = 0; size < full.size(); ++size) {
    EXPECT_EQ(OpenBytes(dir, full.substr(0, size)), nullptr) << "cut at " << size;
  }
}

TEST(TovArchiveTest, LookupFindsTheFirstOfTwoSameNamedItems) {
  TempDir dir;
  // The two "dup" items differ in both content and flags, so the checks below can tell which one
  // the lookup returned.
  WriteArchive(dir / "a.tov", {{"dup", "first", 0600, true},
                               {"other", "other", 0644, true},
                               {"dup", "second", 0755, true}});
  ArchivePtr archive(archive_open((dir / "a.tov").c_str()));
  ASSERT_NE(archive, nullptr);
  const TovItem* item = archive_lookup(archive.get(), "dup");
  ASSERT_NE(item, nullptr);
  int32_t n = 0;
  EXPECT_EQ(ReadSlice(archive.get(), item, 0, 100, &n), "first");
  EXPECT_EQ(item->flags, 0600u);
  // Names are compared exactly.
  for (const char* miss : {"DUP", "du", "dup ", "dupx", ""}) {
    // The near misses cover case, a prefix, a trailing space, a longer name and the empty name,
    // which no item here has.
    EXPECT_EQ(archive_lookup(archive.get(), miss), nullptr) << miss;
  }
}

struct Visit {
  std::vector<std::pair<std::string, std::string>> seen;  // name, stored bytes
  // The default 0 never stops a walk, since the count it is compared with is at least 1.
  int stop_at = 0;                                         // 1-based call that returns 7
};

// Adds the item before deciding whether to stop, so the item that causes the stop is recorded too.
// The value 7 is arbitrary but nonzero, which lets the test see that the callback's own result is
// passed back.
int RecordVisit(TovArchive* archive, const TovItem* item, void* user_data) {
  auto* visit = static_cast<Visit*>(user_data);
  int32_t n = 0;
  visit->seen.emplace_back(item->name, ReadSlice(archive, item, 0, 100, &n));
  return static_cast<int>(visit->seen.size()) == visit->stop_at ? 7 : 0;
}

TEST(TovArchiveTest, EnumerationVisitsEveryItemBucketByBucketAndStopsOnNonzero) {
  // The expected order follows the buckets, from the hash whose values are pinned above; items
  // of one bucket keep their index order.
  const std::vector<std::pair<std::string, std::string>> items = {
      {"zeta", "1"}, {"dup", "2"}, {"a", "3"}, {"update.manifest", "4"}, {"dup", "5"}, {"", "6"},
      {"last", "7"}};
  TempDir dir;
  std::vector<PackageItem> package;
  for (const auto& [name, data] : items) package.push_back({name, data, 0644, true});
  WriteArchive(dir / "a.tov", package);
  ArchivePtr archive(archive_open((dir / "a.tov").c_str()));
  ASSERT_NE(archive, nullptr);

  std::vector<std::pair<std::string, std::string>> expected = items;
  // The sort has to be stable, or the two "dup" items could change places. The buckets are 0 for
  // the empty name, 8 for "last", 29 for "dup", 56 for "update.manifest", 97 for "a" and 148 for
  // "zeta", so the data is expected in the order 6, 7, 2, 5, 4, 3, 1.
  std::stable_sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
    return archive_name_hash(x.first.c_str()) < archive_name_hash(y.first.c_str());
  });
  Visit all;
  EXPECT_EQ(archive_for_each_item(archive.get(), RecordVisit, &all), 0);
  EXPECT_EQ(all.seen, expected);  // both "dup" items, the first one first

  Visit stopped;
  // The third item visited is the first "dup", so this walk ends between two items of one bucket.
  stopped.stop_at = 3;
  EXPECT_EQ(archive_for_each_item(archive.get(), RecordVisit, &stopped), 7);
  expected.resize(3);
  EXPECT_EQ(stopped.seen, expected);
}

TEST(TovArchiveTest, ReadsStopAtTheItemsEndAndAtTheFilesEnd) {
  std::string body;
  for (int i = 0; i < 100; ++i) body.push_back(static_cast<char>('A' + i % 26));
  // The body ends the file, so "tail" and "beyond" reach past the end of the file.
  TempDir dir;
  // The index takes 141 bytes here, which puts the body at 8 + 4 + 141 = 153. "tail" claims 50
  // bytes from body offset 90, of which the file holds 10. All these items pass archive_open, even
  // those with impossible lengths or offsets; the limits show only when an item is read.
  ArchivePtr archive = OpenBytes(dir, IndexFirst({{"whole", 0, 100},
                                                   {"tail", 90, 50},
                                                   {"beyond", 1000000, 20},
                                                   {"huge length", 0, 0x80000000u},
                                                   {"max length", 0, 0x7fffffffu},
                                                   {"past 2^31", 0x7ffffff0u, 100},
                                                   {"empty", 0, 0}},
                                                  body));
  ASSERT_NE(archive, nullptr);
  // An offset equal to the item's length gives 0, and one past it gives -1, wherever the file
  // ends. Within the item, missing file bytes shorten the result and are no error. A negative
  // offset or a count of 0 gives -1. A count of 8192 exceeds what is there, so the result shows
  // where the read stopped.
  struct Case {
    const char* item;
    int32_t offset;
    int32_t count;
    int32_t result;
    std::string data;
  };
  // Failing reads come first, so the later reads also show that the handle stays usable.
  const std::vector<Case> cases = {
      {"whole", 101, 10, -1, ""},
      {"whole", 100, 10, 0, ""},
      {"whole", 90, 8192, 10, body.substr(90)},
      {"whole", 0, 8192, 100, body},
      {"whole", 5, 3, 3, body.substr(5, 3)},
      {"tail", 0, 8192, 10, body.substr(90)},
      {"tail", 5, 2, 2, body.substr(95, 2)},
      {"tail", 10, 8192, 0, ""},  // inside the item, past the end of the file
      {"tail", 50, 8192, 0, ""},
      {"tail", 51, 1, -1, ""},
      {"beyond", 0, 8192, 0, ""},
      {"beyond", 20, 1, 0, ""},
      {"beyond", 21, 1, -1, ""},
      {"huge length", 0, 1, -1, ""},
      {"max length", 0x7fffffff, 1, 0, ""},
      {"max length", 10, 5, 5, body.substr(10, 5)},
      {"past 2^31", 0, 10, -1, ""},  // starts beyond 2^31 already: the body starts past byte 8
      {"empty", 0, 10, 0, ""},
      {"empty", 1, 10, -1, ""},
      {"whole", -1, 10, -1, ""},
      {"whole", 0, 0, -1, ""},
      {"whole", 0, 100, 100, body},
  };
  // One handle serves all cases in order, so a failed read that disturbed its state would show up
  // in a later case.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.item << " at " << c.offset << " count " << c.count);
    const TovItem* item = archive_lookup(archive.get(), c.item);
    ASSERT_NE(item, nullptr);
    int32_t result = 0;
    std::string data = ReadSlice(archive.get(), item, c.offset, c.count, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(data, c.data);
  }
}

// A sparse file past 2 GiB: the limits are where positions stop fitting in 31 bits.
class SparseArchiveTest : public ::testing::Test {
 protected:
  // Writes `bytes` at `position` of a sparse file that starts with `head`.
  bool WriteSparse(const std::string& head, int64_t position, const std::string& bytes) {
    // O_TRUNC drops what an earlier call in the same test wrote, so no old index is left behind at
    // a high position.
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1) return false;
    // The range between the two writes stays a hole that reads as zeros and, on file systems with
    // sparse files, takes up almost no disk space.
    bool ok = pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
              pwrite(fd, bytes.data(), bytes.size(), position) ==
                  static_cast<ssize_t>(bytes.size());
    // close comes first in the condition so that the descriptor is released even when a write
    // failed.
    return close(fd) == 0 && ok;
  }
  // Must stay declared before `path_`, whose initializer uses it.
  TempDir dir_;
  std::string path_ = dir_ / "sparse.tov";
};

TEST_F(SparseArchiveTest, IndexMustStartBelow2To31) {
  const int64_t limit = kTovPositionLimit;
  const std::string entry = NamedEntry(8, 4, "item");
  const std::string index = Be32(static_cast<uint32_t>(entry.size())) + entry;
  // Only the start of the index is limited: this one begins at the last permitted position and its
  // 21 bytes run past the limit, yet the archive opens. One byte further on, the same index is
  // refused.
  ASSERT_TRUE(WriteSparse(Header(static_cast<uint32_t>(limit - 1)) + "data", limit - 1, index));
  ArchivePtr below(archive_open(path_.c_str()));
  EXPECT_NE(below, nullptr);
  ASSERT_TRUE(WriteSparse(Header(static_cast<uint32_t>(limit)) + "data", limit, index));
  EXPECT_EQ(ArchivePtr(archive_open(path_.c_str())), nullptr);
}

TEST_F(SparseArchiveTest, SliceMustStartBelow2To31) {
  const int64_t limit = kTovPositionLimit;
  const std::string data = "0123456789abcdef";
  // With the item 4 bytes below the limit, offset 3 is the last one that starts under it and
  // offset 4 falls exactly on it.
  const std::string entry = NamedEntry(static_cast<uint32_t>(limit - 4), 16, "item");
  const std::string head = Header(8) + Be32(static_cast<uint32_t>(entry.size())) + entry;
  ASSERT_TRUE(WriteSparse(head, limit - 4, data));
  ArchivePtr archive(archive_open(path_.c_str()));
  ASSERT_NE(archive, nullptr);
  const TovItem* item = archive_lookup(archive.get(), "item");
  ASSERT_NE(item, nullptr);
  int32_t n = 0;
  EXPECT_EQ(ReadSlice(archive.get(), item, 0, 100, &n), data);  // starts below, runs past
  EXPECT_EQ(ReadSlice(archive.get(), item, 3, 100, &n), data.substr(3));
  // Fails although the item has 12 more bytes and the file holds them: the start position alone
  // decides.
  ReadSlice(archive.get(), item, 4, 100, &n);
  EXPECT_EQ(n, -1);
  // Offset 16 lies even further past the limit but equals the item's length, and the end of the
  // item gives 0 before the position matters.
  EXPECT_EQ(ReadSlice(archive.get(), item, 16, 100, &n), "");
  EXPECT_EQ(n, 0);
}

}  // namespace
