// KTDIFF10 binary patches: the file layout shared by the reader (the updater) and the writers (the
// package tooling, the tests), the source checksum, and the three operations that apply a patch.
//
// A patch turns one exact file, the source, into the target. Its body is three blocks: control
// triples, diff bytes and extra bytes. Each triple writes `add_length` bytes formed as diff byte
// plus source byte (modulo 256), then `copy_length` bytes copied from the extra block, then moves
// the source position by the signed `seek_offset`. Diff and extra bytes are used strictly in order;
// the source may be read in any order, any number of times.
//
// Layout: a 32-byte header (tag "KTDIFF10", then source_length, source_crc, target_length,
// control_length, diff_length, extra_length, each 32-bit big-endian), then the control, diff and
// extra blocks in that order; the file ends right after the extra block. A control triple is
// add_length, copy_length (unsigned) and seek_offset (signed), 32-bit big-endian each. The table of
// offsets stands above the parser in patch_format.cc.
//
// A control block whose length is not a multiple of 12 is refused. An empty control block is a
// valid patch whose target is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/io.h"
#include "patch/crc32.h"
#include "patch/x86_code.h"

constexpr char kDiffTag[8] = {'K', 'T', 'D', 'I', 'F', 'F', '1', '0'};
constexpr int kDiffTagSize = 8;
// tag (8) + source_length, source_crc, target_length, control_length, diff_length, extra_length
// (6 x 4)
constexpr int kDiffHeaderSize = 32;
// add_length (4) + copy_length (4) + seek_offset (4)
constexpr int kControlTripleSize = 12;
// The piece of the file to be patched that CheckSourceFile reads and sums at once; the tests
// cover files of several such pieces.
constexpr int kSourceReadChunk = 64 * 1024;
// The piece LoadSourceFile reads into place and sums at once (small enough to stay in the cache
// between the two).
constexpr uint32_t kSourceLoadChunk = uint32_t{1} << 20;

// The patch header in memory: it mirrors the file layout, so it is filled by reading the 32 bytes
// straight into it; ReadDiffHeader then converts the six numbers to host order in place.
struct DiffHeader {
  char tag[kDiffTagSize];
  uint32_t source_length;
  uint32_t source_crc;
  uint32_t target_length;
  uint32_t control_length;
  uint32_t diff_length;
  uint32_t extra_length;
};
static_assert(sizeof(DiffHeader) == kDiffHeaderSize, "DiffHeader must mirror the file layout");
static_assert(offsetof(DiffHeader, source_length) == 8, "DiffHeader must mirror the file layout");
static_assert(offsetof(DiffHeader, extra_length) == 28, "DiffHeader must mirror the file layout");

// One control triple, in host order.
struct ControlTriple {
  uint32_t add_length;
  uint32_t copy_length;
  int32_t seek_offset;
};

// The updater holds a patch's body in memory while it applies it: longer bodies are refused
// (no file the format can carry needs more).
constexpr uint64_t kMaxPatchBodySize = uint64_t{1} << 31;

// The source checksum, source_crc, is ComputeCrc32 (patch/crc32.h) of the whole file to be patched.

// Converts the 32 header bytes at `raw` into `header` (host order) and checks what the header
// alone can tell: the tag, and a control block of whole triples. STATUS_BAD_DATA otherwise.
[[nodiscard]] int ParseDiffHeader(const unsigned char raw[kDiffHeaderSize], DiffHeader* header);

// Reads the 32-byte header from `patch_fd` (freshly opened, at offset 0) into `header`, in host
// order, and checks the tag and that the file is exactly 32 bytes plus the three blocks long.
// On success the descriptor is left at offset 32, where the body begins.
// STATUS_READ_ERROR for a short or failed read or a failed fstat; STATUS_BAD_DATA for a wrong tag,
// a wrong file size or a control block that is not a whole number of triples.
[[nodiscard]] int ReadDiffHeader(int patch_fd, DiffHeader* header);

// A buffer of `length` bytes for a whole file to be patched or a whole patch body, freed with
// free(); null when it cannot be had. A large one is asked to be backed by huge pages, which
// spares a page fault per 4 KiB while it is filled.
unsigned char* AllocatePatchBuffer(size_t length);

// Reads the whole file to be patched from `source_fd` into a new buffer (to be freed with free())
// of at least `source_length` bytes, placed in `*source_buffer` as soon as it is allocated (the caller frees
// it, also after a failure), and checks its size (STATUS_BAD_DATA) and its CRC
// (STATUS_CHECKSUM_MISMATCH). Logs nothing: the caller says why in its own words.
[[nodiscard]] int LoadSourceFile(const DiffHeader& header, int source_fd,
                                 unsigned char** source_buffer);

// LoadSourceFile into `buffer`, which the caller provides, of at least `source_length` bytes.
[[nodiscard]] int LoadSourceInto(const DiffHeader& header, int source_fd, unsigned char* buffer);

// Checks the file to be patched, read from `source_fd`, without holding it: its size
// (STATUS_BAD_DATA) and its CRC (STATUS_CHECKSUM_MISMATCH). Logs nothing.
[[nodiscard]] int CheckSourceFile(const DiffHeader& header, int source_fd);

// Reads the patch body from `patch_fd` (positioned by ReadDiffHeader) and writes the target to
// `out_fd`, checking every triple against the source and the blocks before using it. What was
// written before a failure stays in the output. The stretches of the target are written many at
// a time (writev), as they lie in the body.
[[nodiscard]] int ApplyDiff(const DiffHeader& header, int patch_fd, const unsigned char* source,
                            int out_fd);
// The same with the body already in memory: `body` holds the control, diff and extra blocks
// (the lengths in `header`) and is used up: the diff block is summed in place. `progress`, when
// given, is told the bytes written of the target's length, at least every MiB.
[[nodiscard]] int ApplyDiffBody(const DiffHeader& header, unsigned char* body,
                                const unsigned char* source, int out_fd,
                                ProgressObserver* progress = nullptr);

// Applies a whole patch file, of any kind, the way the patch action does: reads the header
// from `patch_fd` (freshly opened, at offset 0), reads and checks the file to be patched from
// `source_fd` and writes the target to `out_fd`. The statuses of ReadPatchHeader, LoadSourceFile
// and ApplyPatchBody.
[[nodiscard]] int ApplyPatchFile(int patch_fd, int source_fd, int out_fd);

// KTDIFX10: a patch made between the rewritten forms of two x86-64 programs (patch/x86_code.h).
// Its file is that of KTDIFF10 with the tag "KTDIFX10" and, between the 32-byte header and the
// control block, a code table:
//
//   offset  size  field
//   32      4     fields          the fields rewritten (the kX86* bits; others are refused)
//   36      4     source_ranges   number of code ranges of the source (at most kMaxCodeRanges)
//   40      4     target_ranges   number of code ranges of the target (at most kMaxCodeRanges)
//   44      12 x  ranges          the source's, then the target's: offset, length, address
//
// With kX86MappedSource among the fields, a map of the source's addresses to the target's
// follows the ranges: its length in bytes (4 bytes, a multiple of 8, at most kMaxAddressMapLength),
// then its entries, 8 bytes each: the step from the previous entry's `from` (the first entry's
// `from` itself; after the first, never 0, and the sum stays below 2^32) and the `delta`. The
// source's fields are then rewritten with EncodeX86CodeMapped and that map, and the addresses in
// its tables with MapX86Tables; the target's fields as before. The map is part of the prefix
// (PatchPrefixSize counts it).
//
// The source's checksum is that of the file as it stands. Applying: the source is loaded and
// checked, rewritten in memory, the body applied into a buffer of exactly target_length bytes
// (which, for this kind, the triples must fill), the buffer rewritten back and written out.
// An updater that knows only KTDIFF10 refuses the tag as it refuses any other (STATUS_BAD_DATA).
constexpr char kExecutableDiffTag[8] = {'K', 'T', 'D', 'I', 'F', 'X', '1', '0'};
// fields, source_ranges, target_ranges
constexpr int kCodeTableHeadSize = 12;
// offset, length, address
constexpr int kCodeRangeSize = 12;
// The length of the address map that follows the ranges with kX86MappedSource.
constexpr int kAddressMapHeadSize = 4;
constexpr int kAddressShiftSize = 8;
constexpr uint32_t kMaxAddressMapLength = uint32_t{16} << 20;
// The longest header with its code table, up to (not including) an address map's entries.
constexpr size_t kMaxPatchPrefix =
    kDiffHeaderSize + kCodeTableHeadSize + 2 * kMaxCodeRanges * kCodeRangeSize +
    kAddressMapHeadSize;
// The target of a KTDIFX10 patch is built in memory: it must be shorter than this.
constexpr uint32_t kMaxRewrittenTarget = uint32_t{1} << 31;

// KTDIFC: the compact form of a KTDIFF10 patch, for small files, where the 32-byte header and
// the 12-byte triples cost more than their changes. The same blocks, with the numbers written as
// unsigned LEB128 varints (7 bits a byte, low bits first, the top bit set on every byte but the
// last; at most 5 bytes and below 2^32):
//
//   field              size  meaning
//   tag                2     the ASCII characters "KC"
//   source_length      var
//   source_crc         4     big-endian, as in KTDIFF10
//   length_change      var   target_length - source_length, zigzag (2n for n >= 0, -2n - 1 below)
//   control_length     var   bytes of the control block
//   extra_length       var   bytes of the extra block; diff_length = target_length - extra_length
//
// then the control, diff and extra blocks, the file ending right after the extra block. A triple
// of the control block is three varints: add_length, copy_length and seek_offset (zigzag, within
// 32 signed bits); the control block must hold whole triples only. Applying is that of KTDIFF10.
// An updater that knows only KTDIFF10 refuses the tag with STATUS_BAD_DATA; the generator makes
// such patches only when they are at least 32 bytes long, so that such an updater reads a whole
// header's worth and finds the tag wrong (rather than a patch too short to read).
constexpr char kCompactDiffTag[2] = {'K', 'C'};
constexpr int kCompactTagSize = 2;
// The longest varint: 5 bytes for 32 bits (zigzag length changes need 33 bits: also 5).
constexpr int kMaxVarintSize = 5;
// The longest compact header.
constexpr size_t kMaxCompactPrefix = kCompactTagSize + 4 + 4 * kMaxVarintSize;
// The longest compact triple.
constexpr size_t kMaxCompactTripleSize = 3 * kMaxVarintSize;

// KTDIFZ: for small files, the new file as one zstd frame compressed with the source as its
// prefix (the history its matches may reach into), behind a varint header:
//
//   field              size  meaning
//   tag                1     the ASCII character "Z"
//   source_length      var
//   source_crc         4     big-endian, as in KTDIFF10
//   length_change      var   target_length - source_length, zigzag, as in KTDIFC
//   target_crc         4     CRC-32/BZIP2 of the whole target, big-endian
//
// then the frame, which is the rest of the file (its length is the file's less the header's).
// target_length must be below kMaxRewrittenTarget (the target is built in memory). The frame is in zstd's magicless format (the
// frame header without the 4-byte magic), states neither the content size nor a checksum (the
// header has both), and asks for a window of at most kZstdDiffWindowLogMin or the smallest power
// of two that holds source and target together (larger ones are refused). Applying: the source
// is checked as for KTDIFF10, the frame decoded into a buffer of target_length bytes, which it
// must fill exactly, with the target's CRC checked, and only then is the target written: a
// refused patch (STATUS_BAD_DATA) writes nothing. Memory: source, target and the decoder's
// state. In a package the patch is a stored item (archive/item_format.h: its tag is the item's
// magic), which an updater that knows only the three codecs refuses with STATUS_BAD_DATA.
// In the header parsed (DiffHeader), control_length holds the frame's length (0 until
// SetZstdDiffLength has set it from the patch's), diff_length and extra_length are 0.
constexpr char kZstdDiffTag[1] = {'Z'};
constexpr int kZstdDiffTagSize = 1;
// The smallest window that a KTDIFZ frame is allowed to ask for: 1 KiB (zstd's least).
constexpr int kZstdDiffWindowLogMin = 10;
// The longest KTDIFZ header.
constexpr size_t kMaxZstdDiffPrefix = kZstdDiffTagSize + 4 + 4 + 2 * kMaxVarintSize;

// What a patch says about the code it rewrites: nothing (fields 0) for KTDIFF10 and KTDIFC.
struct PatchCode {
  uint32_t fields = 0;
  CodeRanges source;
  CodeRanges target;
  // KTDIFC: the length of its header (never 0); 0 for the other kinds.
  uint32_t compact_prefix = 0;
  // KTDIFZ: the length of its header (never 0) and the target's CRC; 0 for the other kinds.
  uint32_t zstd_prefix = 0;
  uint32_t target_crc = 0;
  // KTDIFX10 with kX86MappedSource: the length of the address map's entries, which end the
  // prefix; 0 otherwise.
  uint32_t map_length = 0;
};

// The window (log2) that a KTDIFZ frame may ask for, from source and target lengths.
int ZstdDiffWindowLog(uint64_t source_length, uint64_t target_length);

// Whether the `size` bytes at `raw` start with the tag "Z".
bool IsZstdDiffTag(const unsigned char* raw, size_t size);

// Whether a patch of this tag may be shorter than a KTDIFF10 header (KTDIFC and KTDIFZ: their
// headers say how long they are).
inline bool IsVarintDiffTag(const unsigned char* raw, size_t size);

// Writes the header of a KTDIFZ patch at `out` (kMaxZstdDiffPrefix bytes of room) and returns
// its length.
size_t WriteZstdDiffPrefix(uint32_t source_length, uint32_t source_crc, uint32_t target_length,
                           uint32_t target_crc, unsigned char* out);

// Sets a KTDIFZ header's frame length (control_length) from the length of the whole patch,
// `patch_size` bytes: STATUS_BAD_DATA when the patch is shorter than its header or its frame
// longer than kMaxPatchBodySize.
[[nodiscard]] int SetZstdDiffLength(uint64_t patch_size, const PatchCode& code,
                                    DiffHeader* header);

// The prefix without the address map's entries: where they begin.
size_t PatchFixedPrefixSize(const PatchCode& code);

// Reads the address map's entries (`code.map_length` bytes at `entries`) into `map`, checked as
// the code table's comment says; STATUS_BAD_DATA when they break a rule. `map` is empty for a
// patch without kX86MappedSource.
[[nodiscard]] int ReadAddressMap(const PatchCode& code, const unsigned char* entries,
                                 std::vector<X86AddressShift>* map);
// Writes `map` as the entries of an address map (kAddressShiftSize bytes each) to `out`.
void WriteAddressMap(const std::vector<X86AddressShift>& map, unsigned char* out);

// Rewrites a KTDIFX10 patch's source (`source_length` bytes) in place as ApplyPatchBody would
// before applying it: EncodeX86Code with the source's ranges, or with kX86MappedSource
// EncodeX86CodeMapped and then MapX86Tables with the map at `map_entries` (the patch's,
// code.map_length bytes; STATUS_BAD_DATA when it is not a good map, and then the source is left
// as it was).
[[nodiscard]] int RewritePatchSource(const PatchCode& code, const unsigned char* map_entries,
                                     unsigned char* source, uint32_t source_length);

// The bytes before a patch's control block: 32 for KTDIFF10, the header and the code table for
// KTDIFX10 (with an address map's entries), the varint header of KTDIFC and KTDIFZ.
size_t PatchPrefixSize(const PatchCode& code);

// Whether the `size` bytes at `raw` start with the tag "KC".
bool IsCompactDiffTag(const unsigned char* raw, size_t size);

inline bool IsVarintDiffTag(const unsigned char* raw, size_t size) {
  return IsCompactDiffTag(raw, size) || IsZstdDiffTag(raw, size);
}

// Appends `value` as a varint at `out` and returns the end of what it wrote (1 to 5 bytes).
unsigned char* PutVarint(uint32_t value, unsigned char* out);
// Zigzag: a signed number as the unsigned one its varint carries, and back.
inline uint64_t ZigzagEncode(int64_t v) {
  return v >= 0 ? static_cast<uint64_t>(v) << 1 : (static_cast<uint64_t>(-(v + 1)) << 1) | 1;
}
inline int64_t ZigzagDecode(uint64_t u) {
  return (u & 1) ? -static_cast<int64_t>(u >> 1) - 1 : static_cast<int64_t>(u >> 1);
}

// Reads one varint from `data[*pos, size)` into `*value` and moves `*pos` past it:
// STATUS_READ_ERROR when the data ends within it, STATUS_BAD_DATA when it is longer than
// kMaxVarintSize bytes or its value reaches 2^value_bits (32, or 33 for a zigzag length change).
[[nodiscard]] int GetVarint(const unsigned char* data, size_t size, size_t* pos, int value_bits,
                            uint64_t* value);

// Expands the varint control block of a KTDIFC patch (`length` bytes at `control`) into
// 12-byte triples as KTDIFF10 has them, in a new malloc'd buffer (`*triples`, freed with free()
// by the caller also after a failure) of `*fixed_length` bytes. STATUS_BAD_DATA when a triple
// is cut short or a number is out of range; STATUS_NO_MEMORY.
[[nodiscard]] int ExpandCompactControl(const unsigned char* control, uint32_t length,
                                       unsigned char** triples, uint32_t* fixed_length);

// Writes the header of a KTDIFC patch for `header` (its numbers; the tag is not read) at `out`
// (kMaxCompactPrefix bytes of room) and returns its length.
size_t WriteCompactPrefix(const DiffHeader& header, unsigned char* out);

// Whether the 8 bytes at `tag` are "KTDIFX10".
bool IsExecutableDiffTag(const unsigned char* tag);

// The header of a patch of any kind from the first `size` bytes of it: as ParseDiffHeader for
// KTDIFF10 (`code` gets fields 0); for KTDIFX10 also the code table, whose fields must be known
// and whose ranges must fit source_length and target_length (CodeRangesFit), and a target_length
// below kMaxRewrittenTarget; for KTDIFC the varint header, converted to the numbers of a
// KTDIFF10 header (the tag "KC" and zeros; `code->compact_prefix` its length); for KTDIFZ its
// header likewise (the tag "Z", `code->zstd_prefix` and `code->target_crc`; control_length 0
// until SetZstdDiffLength). STATUS_READ_ERROR
// when `size` ends within the header or its table; STATUS_BAD_DATA for what the header or table
// get wrong.
[[nodiscard]] int ParsePatchPrefix(const unsigned char* raw, size_t size, DiffHeader* header,
                                   PatchCode* code);

// ReadDiffHeader for any kind: reads the header and, for KTDIFX10, the code table from
// `patch_fd` (freshly opened, at offset 0) and checks that the file ends right after the blocks
// (for KTDIFZ, whose frame is the rest of the file, sets its length from the file's).
// The descriptor is left where the control block begins. Statuses as ReadDiffHeader's.
[[nodiscard]] int ReadPatchHeader(int patch_fd, DiffHeader* header, PatchCode* code);

// How ApplyPatchBody takes a KTDIFX10 patch's source buffer and what it leaves there: the bytes
// as loaded, given back as they were (kRestore) or left rewritten, for a caller that has no
// further use for them, which spares a pass over them (kUseUp); or bytes that the caller has
// rewritten already with EncodeX86Code and the patch's source ranges (kRewritten), left so.
enum class SourceUse { kRestore, kUseUp, kRewritten };

// ApplyDiffBody for any kind. For KTDIFC the control block is expanded into 12-byte triples
// first (memory: at most 4 times its length). For KTDIFZ `body` is the frame, decoded with
// `source` as its prefix into a buffer of target_length bytes, checked, and only then written. For KTDIFX10, `source` (source_length bytes,
// checked) is rewritten in place, every triple is checked and the triples must make exactly
// target_length bytes (STATUS_BAD_DATA otherwise, and then nothing is written); the target then
// passes through a buffer of a MiB, where it is rewritten back, to `out_fd` (STATUS_NO_MEMORY
// when that buffer cannot be had). `use` tells what `source` holds, before and after.
// With kX86MappedSource, `map_entries` are the patch's address map entries (code.map_length
// bytes; STATUS_BAD_DATA without them) unless the source is given rewritten; the source
// rewritten through a map cannot be rewritten back, so for kRestore a copy of it is kept aside
// in memory meanwhile.
[[nodiscard]] int ApplyPatchBody(const DiffHeader& header, const PatchCode& code,
                                 unsigned char* body, unsigned char* source, int out_fd,
                                 ProgressObserver* progress = nullptr,
                                 SourceUse use = SourceUse::kRestore,
                                 const unsigned char* map_entries = nullptr);

// Writes the header and code table of a KTDIFX10 patch (PatchPrefixSize(code) bytes) to `out`.
void WriteExecutablePrefix(const DiffHeader& header, const PatchCode& code, unsigned char* out);

// Writer side: serialises `header` (numbers in host order; the tag is written as "KTDIFF10"
// whatever `header.tag` holds) into the 32 bytes of the file layout.
void WriteDiffHeader(const DiffHeader& header, unsigned char out[kDiffHeaderSize]);
// Serialises one control triple into its 12 bytes.
void WriteControlTriple(const ControlTriple& triple, unsigned char out[kControlTripleSize]);
// A whole patch file: the header for a source of `source_length` bytes whose checksum is
// `source_crc` and a target of `target_length` bytes, then the three blocks as given (the block
// lengths in the header are theirs).
std::string AssemblePatch(uint32_t source_length, uint32_t source_crc, uint32_t target_length,
                          const std::string& control, const std::string& diff,
                          const std::string& extra);
