// The source checksum: the table and the folding way against each other and against a
// bit-at-a-time reference, over lengths, start alignments and splits into pieces.
#include "patch/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using testing_support::RandomBytes;

namespace {

// CRC-32/BZIP2 straight from its definition: one bit at a time through a 32-bit shift register,
// most significant bit first.
uint32_t BitwiseCrc32(const unsigned char* p, size_t count) {
  uint32_t reg = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const uint32_t in = (p[i] >> bit) & 1u;
      const bool carry = ((reg >> 31) ^ in) != 0;
      reg <<= 1;
      if (carry) reg ^= 0x04C11DB7u;
    }
  }
  return ~reg;
}

uint32_t BitwiseCrc32(const std::string& s) {
  return BitwiseCrc32(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

struct Way {
  const char* name;
  uint32_t (*update)(uint32_t, const void*, size_t);
};
const Way kWays[] = {
    {"table", UpdateCrc32Table},
    {"folding", UpdateCrc32Folding},
    {"UpdateCrc32", UpdateCrc32},
};

uint32_t Whole(const Way& way, const std::string& s) { return way.update(0, s.data(), s.size()); }

// Where the processor says it multiplies without carry, the folding way is the one taken: the
// comparisons below then test it, not the table twice.
TEST(Crc32Test, FoldsWhereTheProcessorCan) {
  std::ifstream in("/proc/cpuinfo");
  std::stringstream text;
  text << in.rdbuf();
  const std::string flags = " " + text.str() + " ";
  const bool x86_64 =
#if defined(__x86_64__)
      true;
#else
      false;
#endif
  const bool has = flags.find(" pclmulqdq ") != std::string::npos &&
                   flags.find(" sse4_1 ") != std::string::npos;
  EXPECT_EQ(Crc32FoldingAvailable(), x86_64 && has);
  if (!Crc32FoldingAvailable()) std::printf("no carry-less multiply here: folding is the table\n");
}

TEST(Crc32Test, CheckValues) {
  struct Case {
    std::string input;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xFC891918u},  // the check value of CRC-32/BZIP2
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BitwiseCrc32(c.input), c.crc) << "reference, \"" << c.input << "\"";
    EXPECT_EQ(ComputeCrc32(c.input.data(), static_cast<uint32_t>(c.input.size())), c.crc);
    for (const Way& way : kWays) {
      EXPECT_EQ(Whole(way, c.input), c.crc) << way.name << ", \"" << c.input << "\"";
    }
  }
}

// Every length up to 300 (below, at and past the 64 bytes folding starts with, and every tail of
// 0..15 bytes after whole 16s), the sizes around the fold widths and large buffers.
TEST(Crc32Test, LengthsAgreeWithTheReference) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t edge : {384u, 448u, 512u, 1024u, 4096u, 65536u}) {
    for (size_t n = edge - 17; n <= edge + 17; ++n) lengths.push_back(n);
  }
  const std::string data = RandomBytes(65536 + 17, 1);
  for (size_t n : lengths) {
    const std::string s = data.substr(0, n);
    const uint32_t expected = BitwiseCrc32(s);
    for (const Way& way : kWays) {
      ASSERT_EQ(Whole(way, s), expected) << way.name << ", length " << n;
    }
  }
  // Several MB: the reference on one, the table on the others.
  for (size_t n : {size_t{3} << 20, (size_t{5} << 20) + 13, (size_t{8} << 20) + 64 + 7}) {
    const std::string s = RandomBytes(n, static_cast<unsigned>(n));
    const uint32_t expected = n == (size_t{3} << 20) ? BitwiseCrc32(s) : Whole(kWays[0], s);
    for (const Way& way : kWays) EXPECT_EQ(Whole(way, s), expected) << way.name << ", length " << n;
  }
}

// Bytes that cancel out: all zeros, all ones and one bit set at a lane boundary.
TEST(Crc32Test, SpecialPatterns) {
  std::string one_bit(1000, '\0');
  one_bit[64] = 1;
  std::string last_bit(1000, '\0');
  last_bit[999] = static_cast<char>(0x80);
  const std::string patterns[] = {std::string(1000, '\0'), std::string(1000, '\xff'), one_bit,
                                  last_bit};
  for (const std::string& s : patterns) {
    const uint32_t expected = BitwiseCrc32(s);
    for (const Way& way : kWays) EXPECT_EQ(Whole(way, s), expected) << way.name;
  }
}

// Each start alignment 0..15, for lengths that end on and off a 16-byte boundary.
TEST(Crc32Test, EveryStartAlignment) {
  const std::string data = RandomBytes(4096 + 64, 2);
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t n : {63u, 64u, 65u, 79u, 128u, 200u, 1000u, 4096u}) {
      const std::string s = data.substr(offset, n);
      const uint32_t expected = BitwiseCrc32(s);
      for (const Way& way : kWays) {
        ASSERT_EQ(way.update(0, data.data() + offset, n), expected)
            << way.name << ", offset " << offset << ", length " << n;
      }
    }
  }
}

// Any split of the data into pieces, each piece's result passed on to the next, gives the
// checksum of the whole: small pieces, pieces of folding size and large ones, and empty ones.
TEST(Crc32Test, RandomSplits) {
  const std::string data = RandomBytes((size_t{2} << 20) + 333, 3);
  const uint32_t expected = UpdateCrc32Table(0, data.data(), data.size());
  std::mt19937 rng(4);
  struct Split {
    const char* name;
    size_t max_piece;
  };
  const Split splits[] = {{"pieces up to 20", 20},
                          {"pieces up to 300", 300},
                          {"pieces up to 5000", 5000},
                          {"pieces up to 1 MiB", size_t{1} << 20}};
  for (const Split& split : splits) {
    for (const Way& way : kWays) {
      for (int round = 0; round < 3; ++round) {
        uint32_t crc = 0;
        size_t at = 0;
        while (at < data.size()) {
          size_t piece = std::uniform_int_distribution<size_t>(0, split.max_piece)(rng);
          if (piece > data.size() - at) piece = data.size() - at;
          crc = way.update(crc, data.data() + at, piece);
          at += piece;
        }
        EXPECT_EQ(crc, expected) << way.name << ", " << split.name << ", round " << round;
      }
    }
  }
  // One way's result carried on by the other.
  const size_t half = data.size() / 2 + 5;
  EXPECT_EQ(UpdateCrc32Folding(UpdateCrc32Table(0, data.data(), half), data.data() + half,
                               data.size() - half),
            expected);
  EXPECT_EQ(UpdateCrc32Table(UpdateCrc32Folding(0, data.data(), half), data.data() + half,
                             data.size() - half),
            expected);
}

}  // namespace
