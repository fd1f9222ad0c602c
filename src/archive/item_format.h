// The codecs of archive items, shared by the reader (the updater) and the writers (the package
// tool): how a stored stream announces its codec, and the memory bounds that the reader enforces.
//
//   codec   magic at the start of the stored bytes                 bound when reading
//   bzip2   "BZh" and a block size digit '1'..'9' (4 bytes)         900 kB blocks (the format's)
//   xz      FD 37 7A 58 5A 00 (6 bytes)                             dictionary <= 64 MiB
//   zstd    28 B5 2F FD (4 bytes, the frame magic, little-endian)    window <= 64 MiB (2^26)
//   stored  "Z" (1 byte, the tag of a KTDIFZ patch)                  the item itself
//
// An item is one stream of its codec (for zstd, one frame); bytes after its end are ignored.
// A stored item is the bytes as they stand, up to the item's end: only a KTDIFZ patch
// (patch/patch_format.h), whose body is a zstd frame already, is shipped so, and its tag is the
// item's magic. An updater that knows only the three codecs refuses such an item (status 8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

enum class ItemCodec { kBzip2, kXz, kZstd, kStored };
constexpr int kItemCodecCount = 4;

// The largest LZMA2 dictionary an xz item may ask for. liblzma counts a decoder's memory as the
// dictionary plus its own state (under 1 MiB); the next dictionary size the format can state
// after 64 MiB is 96 MiB, so a stream over the bound is refused whatever the exact overhead.
constexpr uint64_t kXzDictionaryLimit = uint64_t{64} << 20;
constexpr uint64_t kXzDecoderMemoryLimit = kXzDictionaryLimit + (uint64_t{1} << 20);
// The largest zstd window (log2): 64 MiB.
constexpr int kZstdWindowLogLimit = 26;

constexpr unsigned char kBzip2Magic[3] = {'B', 'Z', 'h'};
constexpr unsigned char kXzMagic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr unsigned char kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr unsigned char kStoredMagic[1] = {'Z'};
// Enough stored bytes to tell every codec apart.
constexpr size_t kItemMagicSize = 6;

// The codec's name as tools show it and take it: "bzip2", "xz", "zstd" (and "stored", which
// tools show only).
inline const char* ItemCodecName(ItemCodec codec) {
  switch (codec) {
    case ItemCodec::kBzip2: return "bzip2";
    case ItemCodec::kXz: return "xz";
    case ItemCodec::kZstd: return "zstd";
    case ItemCodec::kStored: return "stored";
  }
  return "?";
}

// The codec whose magic starts `data` (`size` bytes, fewer than a magic included), or false.
inline bool IdentifyItemCodec(const void* data, size_t size, ItemCodec* codec) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (size >= 4 && std::memcmp(p, kBzip2Magic, 3) == 0 && p[3] >= '1' && p[3] <= '9') {
    *codec = ItemCodec::kBzip2;
    return true;
  }
  if (size >= sizeof kXzMagic && std::memcmp(p, kXzMagic, sizeof kXzMagic) == 0) {
    *codec = ItemCodec::kXz;
    return true;
  }
  if (size >= sizeof kZstdMagic && std::memcmp(p, kZstdMagic, sizeof kZstdMagic) == 0) {
    *codec = ItemCodec::kZstd;
    return true;
  }
  if (size >= sizeof kStoredMagic && std::memcmp(p, kStoredMagic, sizeof kStoredMagic) == 0) {
    *codec = ItemCodec::kStored;
    return true;
  }
  return false;
}
