// Compressing archive items: one stream of bzip2, xz or zstd (item_format.h) that the updater
// decodes with bounded memory, each codec at its strongest settings and, for the same input and
// settings, always the same bytes.
//
//   bzip2  level 9 (900 kB blocks); compressed blocks can be made to end at chosen offsets, so
//          that parts of different statistics keep apart (the stream stays one ordinary stream).
//   xz     LZMA2 at preset 9e with a CRC32 per block; the dictionary is the smallest power of two
//          that holds the input (4 KiB to 64 MiB). The input can be split into blocks of one
//          stream, each with filters for its content: x86 code gets the BCJ filter first.
//   zstd   level 19 (btultra2) with a checksum and (unless asked not to) the content size in the
//          frame header; inputs
//          beyond the level's 8 MiB window get a window up to 64 MiB and long distance matching.
//
// A memory budget makes xz and zstd shrink their dictionary or window and tables to fit, at some
// cost in size; output that reaches a limit is given up early, which spares compressing the rest
// of an input that has already lost to a smaller alternative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/item_format.h"

// The codec of a package's items: one of the three, or per item the smallest of them.
enum class CodecChoice { kBzip2, kXz, kZstd, kSmallest };

// "bzip2", "xz", "zstd" or "smallest"; false for any other word.
bool ParseCodecChoice(const std::string& word, CodecChoice* choice);
// The codecs that `choice` tries, in the order that breaks ties between equal sizes: the fastest
// decoder first (zstd, then xz, then bzip2).
std::vector<ItemCodec> ChoiceCodecs(CodecChoice choice);

// What a stretch of data holds, for xz's filters: general data (LZMA2 lc=3 lp=0 pb=2), x86
// machine code (the x86 BCJ filter, then the same), records of 4-byte fields (lc=0 lp=2 pb=2),
// or sparse bytes, mostly zeros among scattered values (lc=1 lp=0 pb=0).
enum class XzContent { kGeneral, kX86Code, kRecords, kSparse };

// One block of an xz stream: the data up to offset `end`, compressed with filters for `content`.
struct XzBlock {
  size_t end;
  XzContent content;
};

// How to compress an item beyond its codec.
struct ItemCompression {
  // bzip2: compressed blocks end at these offsets (ascending; 0, the size and repeats add
  // nothing).
  std::vector<size_t> flush_points;
  // bzip2: up to this many threads (the calling one among them) compress the stream's blocks at
  // once, each with some 8 MB of work arrays; the stream is the same as on one thread.
  unsigned threads = 1;
  // xz: the blocks of the stream (ascending ends, the last one the size); none: one block with
  // the filters for `content`.
  std::vector<XzBlock> xz_blocks;
  XzContent content = XzContent::kGeneral;
  // Bytes that xz's or zstd's tables may take; 0: no bound.
  size_t memory_budget = 0;
  // The output is given up once it reaches this many bytes.
  size_t limit = SIZE_MAX;
  // zstd: the frame header states the content size (false: left out, where the data states its
  // own length, as a patch's header does).
  bool state_size = true;
  // xz: the LZMA2 preset, 1 to 9, for a quick estimate of what the strongest settings make;
  // 0 is the strongest (9e).
  int xz_preset = 0;
  // zstd: the compression level; 0 is the strongest (19). On inputs of a few KB a lower level's
  // parameters sometimes parse the data into fewer bytes.
  int zstd_level = 0;
};

// Compresses `data[0, size)` (`data` may be null when `size` is 0) with `codec` as `how` says.
// `*fits` tells whether the whole stream came out below `how.limit`; `out` holds it then and is
// empty otherwise. STATUS_NO_MEMORY when memory runs out, STATUS_BAD_DATA for settings out of
// order or a failure of the library.
[[nodiscard]] int CompressItem(ItemCodec codec, const unsigned char* data, size_t size,
                               const ItemCompression& how, std::vector<unsigned char>* out,
                               bool* fits);

// Whether `data` is an x86 or x86-64 ELF file, whose code xz's BCJ filter helps to compress.
bool IsX86Executable(const unsigned char* data, size_t size);

// Compresses a whole file as an item with each codec of `choice` and keeps the smallest (ties go
// to the codec tried first), giving up on each once it reaches `limit` bytes or the best so far.
// `*codec` names the codec kept; `*fits` is false, and `out` empty, when none came out below
// `limit`. Failures as for CompressItem.
[[nodiscard]] int CompressFileItem(CodecChoice choice, const unsigned char* data, size_t size,
                                   size_t limit, std::vector<unsigned char>* out,
                                   ItemCodec* codec, bool* fits);
