// ParkedBytes: the bytes of a parked buffer come back exactly, in every kind of memory the
// generator parks (heap, an anonymous mapping, a private mapping of a file whose bytes were
// rewritten in place), whatever the pages held meanwhile; a buffer that does not compress, or
// has no whole page, is left alone.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/status.h"
#include "test_support.h"
#include "tools/diff/parked_bytes.h"

using testing_support::RandomBytes;
using testing_support::TempDir;

namespace {

// Compressible bytes that still differ all over: text-like records with a counter.
std::string Records(size_t size) {
  std::string out;
  for (size_t i = 0; out.size() < size; ++i) out += "record " + std::to_string(i * 7919) + ";\n";
  out.resize(size);
  return out;
}

// The pages of [data, data + size) that are resident.
size_t ResidentPages(const unsigned char* data, size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data) / page * page;
  const size_t length = reinterpret_cast<uintptr_t>(data) + size - begin;
  std::vector<unsigned char> map((length + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(begin), length, map.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char m : map) n += m & 1;
  return n;
}

enum class Memory { kHeap, kAnonymous, kFileRewritten };

struct Case {
  const char* name;
  Memory memory;
  size_t offset;  // of the bytes in their memory: not page-aligned unless 0
  size_t size;
  bool random;    // incompressible: left alone
  bool parks;
};

class ParkedBytesTest : public testing::TestWithParam<Case> {};

TEST_P(ParkedBytesTest, BytesComeBackExactly) {
  const Case& c = GetParam();
  const std::string want = c.random ? RandomBytes(c.size, 7) : Records(c.size);
  TempDir dir;
  const size_t mapped = c.offset + c.size + 4096;
  std::vector<unsigned char> heap;
  unsigned char* base = nullptr;
  if (c.memory == Memory::kHeap) {
    heap.resize(mapped);
    base = heap.data();
  } else if (c.memory == Memory::kAnonymous) {
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base = static_cast<unsigned char*>(p);
  } else {
    // The file holds other bytes: the buffer is its private mapping, rewritten in place, as the
    // generator rewrites a program's files; a released page would read the file's bytes again.
    testing_support::WriteFile(dir / "file", std::string(mapped, 'x'));
    const int fd = open((dir / "file").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    base = static_cast<unsigned char*>(p);
  }
  unsigned char* data = base + c.offset;
  std::memcpy(data, want.data(), c.size);
  // The bytes just around the buffer are not the buffer's: they must stay as they are.
  if (c.offset > 0) data[-1] = 0xa5;
  data[c.size] = 0x5a;
  {
    ParkedBytes parked;
    ASSERT_EQ(parked.Park(data, c.size), STATUS_OK);
    EXPECT_EQ(parked.parked(), c.parks);
    if (c.parks) {
      EXPECT_LT(parked.compressed_size(), c.size / 2);
      if (c.memory == Memory::kAnonymous) {
        // Only the partial pages at either end stay.
        EXPECT_LE(ResidentPages(data, c.size), 2u);
      }
    } else {
      EXPECT_EQ(std::memcmp(data, want.data(), c.size), 0);
    }
    parked.Restore();
    EXPECT_FALSE(parked.parked());
    ASSERT_EQ(std::memcmp(data, want.data(), c.size), 0);
    // Parked again and left to the destructor, which restores too.
    ASSERT_EQ(parked.Park(data, c.size), STATUS_OK);
  }
  EXPECT_EQ(std::memcmp(data, want.data(), c.size), 0);
  if (c.offset > 0) {
    EXPECT_EQ(data[-1], 0xa5);
  }
  EXPECT_EQ(data[c.size], 0x5a);
  if (c.memory != Memory::kHeap) munmap(base, mapped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParkedBytesTest,
    testing::Values(
        Case{"Heap", Memory::kHeap, 0, (size_t{3} << 20) + 12345, false, true},
        Case{"AnonymousUnaligned", Memory::kAnonymous, 123, (size_t{2} << 20) + 777, false, true},
        Case{"AnonymousOneFrame", Memory::kAnonymous, 0, size_t{64} << 10, false, true},
        Case{"FileRewrittenInPlace", Memory::kFileRewritten, 4000, (size_t{5} << 20) + 1, false,
             true},
        Case{"Incompressible", Memory::kAnonymous, 0, size_t{1} << 20, true, false},
        Case{"NoWholePage", Memory::kAnonymous, 100, 3000, false, false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
