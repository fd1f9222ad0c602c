// The TOV archive layout, shared by the reader and the writer.
//
//   offset        size        field
//   0             4           magic "TOV1" (no NUL)
//   4             4           index offset (big-endian)
//   index offset  4           index size: bytes of entries that follow (big-endian)
//   +4            index size  entries, packed without padding:
//                               offset (4) + length (4) + flags (4) + name (n bytes + NUL)
//
// All integers are unsigned 32-bit big-endian. Item data may lie anywhere in the file.
#pragma once

#include <cstdint>

#include "common/endian.h"

constexpr char kTovMagic[4] = {'T', 'O', 'V', '1'};
constexpr int kTovHeaderSize = 8;          // magic (4) + index offset (4)
constexpr int kTovEntryFixedSize = 12;     // offset (4) + length (4) + flags (4)
constexpr int kTovMinEntryBytes = 14;      // fixed part + at least one name byte + NUL
constexpr int kTovBucketCount = 256;
// Positions and lengths are signed 32-bit: an index offset, or the start of a slice read from an
// item, of 2^31 or more is out of reach, and so is every byte of an item this long or longer.
constexpr int64_t kTovPositionLimit = int64_t{1} << 31;
