#include "patch/x86_code.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Little-endian loads from the ELF headers (the caller checked the bounds).
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t Le64(const unsigned char* p) { return Le32(p) | (uint64_t{Le32(p + 4)} << 32); }
void StoreLe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// ELF64 header fields and constants used here.
constexpr size_t kElf64HeaderSize = 64;
constexpr unsigned kElfClass64 = 2;
constexpr unsigned kElfData2Lsb = 1;
constexpr unsigned kMachineX86_64 = 62;
constexpr size_t kSectionHeaderSize = 64;
constexpr size_t kProgramHeaderSize = 56;
constexpr uint32_t kSectionProgbits = 1;
constexpr uint64_t kSectionExecInstr = 0x4;
constexpr uint32_t kSegmentLoad = 1;
constexpr uint32_t kSegmentExecutable = 0x1;

// Adds the range of `length` bytes at `offset`, loaded at `address`, when it lies within the file;
// false when it does not or the table is full.
bool AddRange(uint64_t offset, uint64_t length, uint64_t address, size_t size,
              CodeRanges* ranges) {
  if (length == 0) return true;
  if (offset > size || length > size - offset) return false;
  if (ranges->count == kMaxCodeRanges) return false;
  ranges->range[ranges->count++] = {static_cast<uint32_t>(offset), static_cast<uint32_t>(length),
                                    static_cast<uint32_t>(address)};
  return true;
}

// Sorts the ranges by offset; false when two overlap.
bool SortRanges(CodeRanges* ranges) {
  std::sort(ranges->range, ranges->range + ranges->count,
            [](const CodeRange& a, const CodeRange& b) { return a.offset < b.offset; });
  return CodeRangesFit(*ranges, UINT64_MAX);
}

// The ranges of the sections that hold instructions. False when the section table is missing or
// does not fit the file.
bool FromSections(const unsigned char* data, size_t size, CodeRanges* ranges) {
  const uint64_t table = Le64(data + 40);
  const uint16_t entry_size = Le16(data + 58);
  const uint16_t count = Le16(data + 60);
  if (table == 0 || count == 0 || entry_size < kSectionHeaderSize) return false;
  if (table > size || uint64_t{count} * entry_size > size - table) return false;
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char* s = data + table + uint64_t{i} * entry_size;
    if (Le32(s + 4) != kSectionProgbits || (Le64(s + 8) & kSectionExecInstr) == 0) continue;
    if (!AddRange(Le64(s + 24), Le64(s + 32), Le64(s + 16), size, ranges)) return false;
  }
  return ranges->count > 0 && SortRanges(ranges);
}

// The ranges of the executable loadable segments (the bytes they take from the file).
bool FromSegments(const unsigned char* data, size_t size, CodeRanges* ranges) {
  const uint64_t table = Le64(data + 32);
  const uint16_t entry_size = Le16(data + 54);
  const uint16_t count = Le16(data + 56);
  if (table == 0 || count == 0 || entry_size < kProgramHeaderSize) return false;
  if (table > size || uint64_t{count} * entry_size > size - table) return false;
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char* p = data + table + uint64_t{i} * entry_size;
    if (Le32(p) != kSegmentLoad || (Le32(p + 4) & kSegmentExecutable) == 0) continue;
    if (!AddRange(Le64(p + 8), Le64(p + 32), Le64(p + 16), size, ranges)) return false;
  }
  return ranges->count > 0 && SortRanges(ranges);
}

// Displacements within +-2^24 are rewritten, modulo 2^25.
constexpr uint32_t kWindow = uint32_t{1} << 24;
constexpr uint32_t kModulus = uint32_t{1} << 25;

// Whether `v`, read as signed, lies in [-2^24, 2^24).
inline bool InWindow(uint32_t v) { return v + kWindow < kModulus; }
// `v` modulo 2^25, sign-extended from bit 24: a value InWindow.
inline uint32_t Wrap(uint32_t v) { return ((v & (kModulus - 1)) ^ kWindow) - kWindow; }

// Opcodes whose ModRM byte, when it is 00 reg 101, is followed by a RIP-relative disp32: one-byte
// opcodes, and the second byte of two-byte (0F xx) ones. The loads, stores, address computations,
// arithmetic, compares and indirect calls and jumps that compilers emit for globals, and the SSE
// moves and arithmetic of floating-point constants.
struct OpcodeTable {
  bool one[256] = {};
  bool two[256] = {};
  constexpr OpcodeTable() {
    const unsigned char one_byte[] = {0x01, 0x03, 0x09, 0x0B, 0x21, 0x23, 0x29, 0x2B, 0x31, 0x33,
                                      0x38, 0x39, 0x3A, 0x3B, 0x63, 0x80, 0x81, 0x83, 0x84, 0x85,
                                      0x88, 0x89, 0x8A, 0x8B, 0x8D, 0xC6, 0xC7, 0xF6, 0xF7, 0xFF};
    const unsigned char two_byte[] = {0x10, 0x11, 0x12, 0x16, 0x28, 0x29, 0x2A, 0x2E, 0x2F, 0x51,
                                      0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5C, 0x5D, 0x5E,
                                      0x5F, 0x6E, 0x6F, 0x7E, 0x7F, 0xB6, 0xB7, 0xBE, 0xBF, 0xD6,
                                      0xDB, 0xEB, 0xEF, 0xFE};
    for (unsigned char b : one_byte) one[b] = true;
    for (unsigned char b : two_byte) two[b] = true;
  }
};
constexpr OpcodeTable kRipOpcodes;

// The bytes that can start a field for `fields`: a scan position holding any other byte is
// never a field, whatever the bytes before it, so the scan passes over such bytes in bulk.
struct Candidates {
  bool byte[256] = {};
  explicit Candidates(uint32_t fields) { FillX86Candidates(fields, byte); }
};

// The first position from `k` up to `last` (inclusive) whose byte is a candidate, or last + 1.
size_t NextCandidate(const unsigned char* q, size_t k, size_t last, const bool* candidate,
                     uint32_t fields) {
#if defined(__SSE2__)
  // Sixteen bytes a step: each kind of field compared for at once.
  const __m128i zero = _mm_setzero_si128();
  const __m128i e8 = (fields & kX86Calls) ? _mm_set1_epi8(static_cast<char>(0xE8)) : zero;
  const __m128i e9 = (fields & kX86Jumps) ? _mm_set1_epi8(static_cast<char>(0xE9)) : zero;
  const bool calls = (fields & kX86Calls) != 0, jumps = (fields & kX86Jumps) != 0;
  const bool branches = (fields & kX86Branches) != 0, rip = (fields & kX86RipOperands) != 0;
  const __m128i f0 = _mm_set1_epi8(static_cast<char>(0xF0));
  const __m128i x80 = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i c7 = _mm_set1_epi8(static_cast<char>(0xC7));
  const __m128i x05 = _mm_set1_epi8(0x05);
  while (k <= last && last - k >= 15) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k));
    __m128i hit = zero;
    if (calls) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, e8));
    if (jumps) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, e9));
    if (branches) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_and_si128(v, f0), x80));
    if (rip) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_and_si128(v, c7), x05));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return k + static_cast<size_t>(__builtin_ctz(mask));
    k += 16;
  }
#else
  (void)fields;
#endif
  while (k <= last && !candidate[q[k]]) ++k;
  return k;
}

// The rewrite of a stretch of one range. At each scan position the byte there, with the two
// scanned before it, decides whether the next four bytes are a displacement: after E8 or E9;
// after 0F and 80..8F; or a ModRM byte 00 reg 101 after an opcode of kRipOpcodes (one byte, or 0F
// and one). A displacement within the window becomes displacement + address of its end (Encode)
// or the reverse; the scan continues after the field with no bytes behind it.
//
// `q` is the byte at the next scan position, loaded at `address`, and `n` bytes from there are at
// hand; positions are scanned while a whole field fits in them (5 bytes). Returns how many bytes
// the scan moved on (the next scan position, from `q`).
//
// `before1` and `before2` carry the two bytes scanned before the next position from one call to
// the next (0, never an opcode looked for, at a range's start and after a field).
//
// With a `map` (encoding only), the address a field points at is first mapped through it.
template <bool kEncode>
size_t Scan(unsigned char* q, size_t n, uint32_t address, uint32_t fields,
            const bool* candidate, unsigned* before1_io, unsigned* before2_io,
            const X86AddressMap* map = nullptr) {
  unsigned before1 = *before1_io, before2 = *before2_io;
  size_t j = 0;
  while (n - j > 4) {
    // The bytes up to the next candidate are no fields: they only move the two bytes behind.
    const size_t k = NextCandidate(q, j, n - 5, candidate, fields);
    if (k >= j + 2) {
      before2 = q[k - 2];
      before1 = q[k - 1];
    } else if (k == j + 1) {
      before2 = before1;
      before1 = q[j];
    }
    j = k;
    if (n - j <= 4) break;
    const unsigned b = q[j];
    bool field;
    if (before1 == 0x0F) {
      field = (fields & kX86Branches) && (b & 0xF0) == 0x80;
    } else {
      field = ((fields & kX86Calls) && b == 0xE8) || ((fields & kX86Jumps) && b == 0xE9);
    }
    if (!field && (fields & kX86RipOperands) && (b & 0xC7) == 0x05) {
      field = before2 == 0x0F ? kRipOpcodes.two[before1] : kRipOpcodes.one[before1];
    }
    if (field) {
      // The field is skipped whether rewritten or not: its bytes must not be read again as the
      // start of another field, which could be rewritten after they were read here.
      const uint32_t value = Le32(q + j + 1);
      if (InWindow(value)) {
        // The field ends 5 bytes after the scan position.
        const uint32_t end = address + static_cast<uint32_t>(j) + 5;
        if (kEncode && map != nullptr) {
          StoreLe32(q + j + 1, Wrap(map->Map(value + end)));
        } else {
          StoreLe32(q + j + 1, kEncode ? Wrap(value + end) : Wrap(value - end));
        }
      }
      j += 5;
      before1 = before2 = 0;
      continue;
    }
    before2 = before1;
    before1 = b;
    ++j;
  }
  *before1_io = before1;
  *before2_io = before2;
  return j;
}

// The rewrite of one whole range.
template <bool kEncode>
void Rewrite(unsigned char* data, const CodeRange& range, uint32_t fields, const Candidates& c) {
  unsigned before1 = 0, before2 = 0;
  Scan<kEncode>(data + range.offset, range.length, range.address, fields, c.byte, &before1,
                &before2);
}

}  // namespace

void FindX86CodeRanges(const unsigned char* data, size_t size, CodeRanges* ranges) {
  *ranges = CodeRanges();
  if (size < kElf64HeaderSize || std::memcmp(data, "\x7f" "ELF", 4) != 0 ||
      data[4] != kElfClass64 || data[5] != kElfData2Lsb || Le16(data + 18) != kMachineX86_64) {
    return;
  }
  if (FromSections(data, size, ranges)) return;
  *ranges = CodeRanges();
  if (FromSegments(data, size, ranges)) return;
  *ranges = CodeRanges();
}

bool CodeRangesFit(const CodeRanges& ranges, uint64_t size) {
  if (ranges.count > kMaxCodeRanges) return false;
  uint64_t end = 0;
  for (uint32_t k = 0; k < ranges.count; ++k) {
    const CodeRange& r = ranges.range[k];
    if (r.offset < end) return false;
    end = uint64_t{r.offset} + r.length;
    if (end > size) return false;
  }
  return true;
}

void EncodeX86Code(unsigned char* data, const CodeRanges& ranges, uint32_t fields) {
  const Candidates c(fields);
  for (uint32_t k = 0; k < ranges.count; ++k) Rewrite<true>(data, ranges.range[k], fields, c);
}

void EncodeX86CodeMapped(unsigned char* data, const CodeRanges& ranges, uint32_t fields,
                         const X86AddressMap& map) {
  const Candidates c(fields);
  const X86AddressIndex index(map);
  for (uint32_t k = 0; k < ranges.count; ++k) {
    const CodeRange& range = ranges.range[k];
    unsigned before1 = 0, before2 = 0;
    Scan<true>(data + range.offset, range.length, range.address, fields, c.byte, &before1,
               &before2, &index.map());
  }
}

uint32_t X86AddressMap::Map(uint32_t address) const {
  // The last shift that starts at or below the address: the number of those lies in [lo, hi].
  size_t lo = 0, hi = count;
  if (first != nullptr && count != 0) {
    if (address < shift[0].from) return address;
    const uint64_t bucket = uint64_t{address - shift[0].from} >> bucket_bits;
    if (bucket + 1 < buckets) {
      lo = first[bucket];
      hi = first[bucket + 1];
    } else {
      lo = first[buckets - 1];
    }
  }
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (shift[mid].from <= address) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo == 0 ? address : address + shift[lo - 1].delta;
}

X86AddressIndex::X86AddressIndex(const X86AddressMap& map) : map_(map) {
  map_.first = nullptr;
  if (map.count < 2) return;
  // About one bucket per shift.
  const uint64_t span = uint64_t{map.shift[map.count - 1].from} - map.shift[0].from;
  uint32_t bits = 0;
  while ((span >> bits) + 1 > map.count) ++bits;
  const size_t buckets = static_cast<size_t>(span >> bits) + 1;
  first_.reset(new (std::nothrow) uint32_t[buckets]);
  if (!first_) return;
  size_t i = 0;
  for (size_t b = 0; b < buckets; ++b) {
    const uint64_t start = map.shift[0].from + (uint64_t{b} << bits);
    while (i < map.count && map.shift[i].from <= start) ++i;
    first_[b] = static_cast<uint32_t>(i);
  }
  map_.first = first_.get();
  map_.buckets = buckets;
  map_.bucket_bits = bits;
}

void DecodeX86Code(unsigned char* data, const CodeRanges& ranges, uint32_t fields) {
  const Candidates c(fields);
  for (uint32_t k = ranges.count; k > 0; --k) Rewrite<false>(data, ranges.range[k - 1], fields, c);
}

void FillX86Candidates(uint32_t fields, bool* candidate) {
  for (unsigned b = 0; b < 256; ++b) {
    candidate[b] = ((fields & kX86Calls) && b == 0xE8) || ((fields & kX86Jumps) && b == 0xE9) ||
                   ((fields & kX86Branches) && (b & 0xF0) == 0x80) ||
                   ((fields & kX86RipOperands) && (b & 0xC7) == 0x05);
  }
}

X86CodeStream::X86CodeStream(const CodeRanges& ranges, uint32_t fields)
    : ranges_(ranges), fields_(fields) {
  FillX86Candidates(fields, candidate_);
}

uint64_t X86CodeStream::Decode(unsigned char* data, uint64_t start, size_t size) {
  const uint64_t end = start + size;
  while (range_ < ranges_.count) {
    const CodeRange& r = ranges_.range[range_];
    if (r.offset >= end) return end;  // the next range begins later: all of this is final
    const uint64_t range_end = uint64_t{r.offset} + r.length;
    const uint64_t at = uint64_t{r.offset} + scanned_;
    const uint64_t have = (range_end < end ? range_end : end) - at;
    scanned_ += static_cast<uint32_t>(Scan<false>(data + (at - start), static_cast<size_t>(have),
                                                  r.address + scanned_, fields_, candidate_,
                                                  &before1_, &before2_));
    if (range_end > end) return uint64_t{r.offset} + scanned_;  // a field may reach past `end`
    // The range is done: its last four bytes are never a scan position.
    ++range_;
    scanned_ = 0;
    before1_ = before2_ = 0;
  }
  return end;
}

namespace {

void StoreLe64(unsigned char* p, uint64_t v) {
  StoreLe32(p, static_cast<uint32_t>(v));
  StoreLe32(p + 4, static_cast<uint32_t>(v >> 32));
}
// A 64-bit address whose low 32 bits go through the map (its high bits stay).
uint64_t Map64(const X86AddressMap& map, uint64_t v) {
  return (v & ~uint64_t{0xFFFFFFFF}) | map.Map(static_cast<uint32_t>(v));
}

constexpr uint32_t kSectionRela = 4;
constexpr uint32_t kSectionSymtab = 2;
constexpr uint32_t kSectionDynsym = 11;
constexpr uint32_t kRelocRelative = 8;
constexpr uint32_t kSegmentEhFrame = 0x6474E550;
constexpr size_t kRelaSize = 24;
constexpr size_t kSymbolSize = 24;
constexpr char kEhFrameName[] = ".eh_frame";  // with its terminating NUL
constexpr char kRodataName[] = ".rodata";
constexpr uint64_t kSectionAlloc = 0x2;

// The file offset of the `length` bytes at address `address`, by the PT_LOAD segments; false
// when no segment holds them in the file.
bool OffsetOf(const unsigned char* data, size_t size, uint64_t address, uint64_t length,
              uint64_t* offset) {
  const uint64_t table = Le64(data + 32);
  const uint16_t entry_size = Le16(data + 54);
  const uint16_t count = Le16(data + 56);
  if (table == 0 || entry_size < kProgramHeaderSize || table > size ||
      uint64_t{count} * entry_size > size - table) {
    return false;
  }
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char* p = data + table + uint64_t{i} * entry_size;
    if (Le32(p) != kSegmentLoad) continue;
    const uint64_t file_offset = Le64(p + 8), vaddr = Le64(p + 16), filesz = Le64(p + 32);
    if (file_offset > size || filesz > size - file_offset) continue;
    if (address >= vaddr && address - vaddr <= filesz && length <= filesz - (address - vaddr)) {
      *offset = file_offset + (address - vaddr);
      return true;
    }
  }
  return false;
}

// The DWARF pointer encodings of .eh_frame (DW_EH_PE_*) that the walk below knows.
constexpr unsigned kEncodingOmit = 0xFF;
constexpr unsigned kEncodingPcrelSdata4 = 0x1B;  // pc-relative, signed 4 bytes: what gcc emits
constexpr unsigned kEncodingIndirect = 0x80;

// How many bytes a pointer of encoding `encoding` takes: 0 for an omitted one, -1 for one of
// variable length (LEB128), -2 for an encoding this walk does not know (aligned, or a format
// that DWARF does not define).
int PointerSize(unsigned encoding) {
  if (encoding == kEncodingOmit) return 0;
  if ((encoding & 0x70) > 0x40) return -2;
  switch (encoding & 0x0F) {
    case 0x00: case 0x04: case 0x0C: return 8;
    case 0x02: case 0x0A: return 2;
    case 0x03: case 0x0B: return 4;
    case 0x01: case 0x09: return -1;
    default: return -2;
  }
}

// Reads an unsigned LEB128 at `*at` within [0, end); false when it runs past `end` or past
// 64 bits.
bool ReadLeb(const unsigned char* p, size_t end, size_t* at, uint64_t* value) {
  uint64_t v = 0;
  for (unsigned shift = 0; *at < end && shift < 64; shift += 7) {
    const unsigned char b = p[(*at)++];
    v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) {
      *value = v;
      return true;
    }
  }
  return false;
}

// Skips a pointer of encoding `encoding` at `*at` within [0, end); false when its encoding is
// unknown or it runs past `end`.
bool SkipPointer(const unsigned char* p, size_t end, unsigned encoding, size_t* at) {
  const int bytes = PointerSize(encoding);
  if (bytes == -2) return false;
  if (bytes == -1) {
    uint64_t ignored;
    return ReadLeb(p, end, at, &ignored);
  }
  if (static_cast<size_t>(bytes) > end - *at) return false;
  *at += static_cast<size_t>(bytes);
  return true;
}

// A pc-relative 4-byte pointer at `field`, loaded at `address`, made to point where the map
// sends its target, from where the map sends the field: map(address + value) - map(address).
void MapPcrel(unsigned char* field, uint32_t address, const X86AddressMap& map) {
  StoreLe32(field, map.Map(address + Le32(field)) - map.Map(address));
}

// What a CIE says of the FDEs that refer to it: the encodings of their pc_begin and LSDA
// pointers (kEncodingOmit: none), and whether they have augmentation data ('z').
struct CieFacts {
  unsigned fde = 0x00;  // absptr, the default without 'R'
  unsigned lsda = kEncodingOmit;
  bool data = false;
};

// Reads the CIE whose length field is at `cie` in `p` (the section, `size` bytes), and gives in
// `*personality` the offset of its personality pointer when that is pc-relative sdata4 (else
// SIZE_MAX). False when it is no CIE of this walk (bounds, id, version, an augmentation it does
// not know).
bool ReadCie(const unsigned char* p, size_t size, size_t cie, CieFacts* facts,
             size_t* personality) {
  *personality = SIZE_MAX;
  if (cie > size || size - cie < 8) return false;
  const uint32_t length = Le32(p + cie);
  if (length < 4 || length == 0xFFFFFFFF || length > size - cie - 4) return false;
  const size_t end = cie + 4 + length;
  size_t at = cie + 4;
  if (Le32(p + at) != 0) return false;  // a CIE's id
  at += 4;
  if (at >= end) return false;
  const unsigned version = p[at++];
  if (version != 1 && version != 3) return false;
  const size_t augmentation = at;
  while (at < end && p[at] != 0) ++at;
  if (at >= end) return false;
  const size_t augmentation_end = at++;
  uint64_t ignored;
  if (!ReadLeb(p, end, &at, &ignored) || !ReadLeb(p, end, &at, &ignored)) return false;  // aligns
  if (version == 1) {
    if (at >= end) return false;
    ++at;  // the return address register
  } else if (!ReadLeb(p, end, &at, &ignored)) {
    return false;
  }
  *facts = CieFacts();
  if (augmentation == augmentation_end) return true;
  if (p[augmentation] != 'z') return false;
  facts->data = true;
  uint64_t data_length;
  if (!ReadLeb(p, end, &at, &data_length) || data_length > end - at) return false;
  const size_t data_end = at + static_cast<size_t>(data_length);
  for (size_t k = augmentation + 1; k < augmentation_end; ++k) {
    const unsigned char c = p[k];
    if (c == 'R' || c == 'L') {
      if (at >= data_end) return false;
      (c == 'R' ? facts->fde : facts->lsda) = p[at++];
    } else if (c == 'P') {
      if (at >= data_end) return false;
      const unsigned encoding = p[at++];
      if ((encoding & ~kEncodingIndirect) == kEncodingPcrelSdata4 && data_end - at >= 4) {
        *personality = at;
      }
      if (!SkipPointer(p, data_end, encoding, &at)) return false;
    } else if (c != 'S' && c != 'B') {
      return false;  // its data cannot be told apart from what follows
    }
  }
  return true;
}

// The .eh_frame section, `size` bytes at `p` loaded at `address`: each FDE's CIE pointer is
// mapped, and in each FDE whose CIE gives its pointers as pc-relative sdata4, pc_begin and the
// LSDA pointer, and so is each CIE's personality pointer in that encoding. The walk reads only
// the entries' lengths, CIE pointers (each before it rewrites it, and never again),
// augmentations and encodings; it stops at the terminator, at a length that does not fit, or at
// a CIE pointer that points before the section.
void MapEhFrame(unsigned char* p, size_t size, uint32_t address, const X86AddressMap& map) {
  size_t known_cie = SIZE_MAX;  // the CIE of the FDE before, read once for all its FDEs
  CieFacts facts;
  for (size_t entry = 0; size - entry >= 8;) {
    const uint32_t length = Le32(p + entry);
    if (length == 0 || length == 0xFFFFFFFF || length < 4 || length > size - entry - 4) return;
    const size_t body = entry + 4, end = body + length;
    const uint32_t id = Le32(p + body);
    size_t personality;
    if (id == 0) {
      // A CIE this walk cannot read (an augmentation it does not know) leaves its FDEs alone.
      if (!ReadCie(p, size, entry, &facts, &personality)) facts.fde = kEncodingOmit;
      if (personality != SIZE_MAX) {
        MapPcrel(p + personality, address + static_cast<uint32_t>(personality), map);
      }
      known_cie = entry;
    } else {
      // The CIE pointer: the distance back from itself to its CIE.
      if (id > body) return;
      const size_t cie = body - id;
      if (cie != known_cie) {
        if (!ReadCie(p, size, cie, &facts, &personality)) facts.fde = kEncodingOmit;
        known_cie = cie;
      }
      // The pointer itself, read above and never again, as the distance between where the map
      // puts the two: where FDEs came or went before this one, it changes though its CIE did
      // not.
      const uint32_t field = address + static_cast<uint32_t>(body);
      StoreLe32(p + body, map.Map(field) - map.Map(address + static_cast<uint32_t>(cie)));
      size_t at = body + 4;
      if (facts.fde == kEncodingPcrelSdata4 && end - at >= 8) {
        MapPcrel(p + at, address + static_cast<uint32_t>(at), map);
        at += 8;  // pc_begin and pc_range
        uint64_t data_length;
        if (facts.data && (facts.lsda & ~kEncodingIndirect) == kEncodingPcrelSdata4 &&
            ReadLeb(p, end, &at, &data_length) && data_length >= 4 && end - at >= 4) {
          MapPcrel(p + at, address + static_cast<uint32_t>(at), map);
        }
      }
    }
    entry = end;
  }
}

// Fewer entries than this that point into the code are not taken for a jump table.
constexpr size_t kShortestJumpTable = 4;

// The jump tables of position-independent code in .rodata, `size` bytes at `p` loaded at
// `address`: runs of 4-byte entries, each the distance from the table's start to a place in the
// code [code_start, code_end), as gcc emits for a switch. Each entry of a run of at least
// kShortestJumpTable becomes map(table + entry) - map(table), the run taken as one table from
// its first entry on (tables side by side read as one: each entry then points where its own
// table's would, moved alike where the code and the tables move as wholes). Each run is read
// before it is rewritten, and the scan goes on after it, so it never reads what it rewrote.
void MapJumpTables(unsigned char* p, size_t size, uint32_t address, uint32_t code_start,
                   uint32_t code_end, const X86AddressMap& map) {
  const uint32_t code_length = code_end - code_start;
  size_t at = (4 - address % 4) % 4;  // entries are aligned
  while (at <= size && size - at >= 4) {
    const uint32_t table = address + static_cast<uint32_t>(at);
    size_t n = 0;
    while (size - at - 4 * n >= 4 && table + Le32(p + at + 4 * n) - code_start < code_length) ++n;
    if (n < kShortestJumpTable) {
      at += 4;
      continue;
    }
    const uint32_t mapped_table = map.Map(table);
    for (size_t k = 0; k < n; ++k) {
      unsigned char* entry = p + at + 4 * k;
      StoreLe32(entry, map.Map(table + Le32(entry)) - mapped_table);
    }
    at += 4 * n;
  }
}

}  // namespace

void MapX86Tables(unsigned char* data, size_t size, const X86AddressMap& unindexed) {
  const X86AddressIndex index(unindexed);
  const X86AddressMap& map = index.map();
  if (size < kElf64HeaderSize || std::memcmp(data, "\x7f" "ELF", 4) != 0 ||
      data[4] != kElfClass64 || data[5] != kElfData2Lsb || Le16(data + 18) != kMachineX86_64) {
    return;
  }
  // Relocations and symbols, by the section table.
  const uint64_t sections = Le64(data + 40);
  const uint16_t section_size = Le16(data + 58);
  const uint16_t section_count = Le16(data + 60);
  if (sections != 0 && section_size >= kSectionHeaderSize && sections <= size &&
      uint64_t{section_count} * section_size <= size - sections) {
    // The span of the code, for the jump tables of .rodata.
    uint64_t code_start = UINT64_MAX, code_end = 0;
    for (uint16_t i = 0; i < section_count; ++i) {
      const unsigned char* s = data + sections + uint64_t{i} * section_size;
      if (Le32(s + 4) != kSectionProgbits || (Le64(s + 8) & kSectionExecInstr) == 0) continue;
      code_start = std::min(code_start, Le64(s + 16));
      code_end = std::max(code_end, Le64(s + 16) + Le64(s + 32));
    }
    // The section names, for .eh_frame's and .rodata's.
    const uint16_t names_index = Le16(data + 62);
    uint64_t names = 0, names_length = 0;
    if (names_index < section_count) {
      const unsigned char* s = data + sections + uint64_t{names_index} * section_size;
      names = Le64(s + 24);
      names_length = Le64(s + 32);
      if (names > size || names_length > size - names) names_length = 0;
    }
    for (uint16_t i = 0; i < section_count; ++i) {
      const unsigned char* s = data + sections + uint64_t{i} * section_size;
      const uint32_t type = Le32(s + 4);
      const uint64_t offset = Le64(s + 24), length = Le64(s + 32);
      if (offset > size || length > size - offset) continue;
      unsigned char* table = data + offset;
      const uint32_t name = Le32(s);
      if (type == kSectionProgbits && name < names_length &&
          names_length - name >= sizeof kEhFrameName &&
          std::memcmp(data + names + name, kEhFrameName, sizeof kEhFrameName) == 0) {
        MapEhFrame(table, length, static_cast<uint32_t>(Le64(s + 16)), map);
      } else if (type == kSectionProgbits && name < names_length &&
                 names_length - name >= sizeof kRodataName &&
                 std::memcmp(data + names + name, kRodataName, sizeof kRodataName) == 0 &&
                 code_start < code_end && code_end - code_start < (uint64_t{1} << 31)) {
        MapJumpTables(table, length, static_cast<uint32_t>(Le64(s + 16)),
                      static_cast<uint32_t>(code_start), static_cast<uint32_t>(code_end), map);
      } else if (type == kSectionRela) {
        for (uint64_t at = 0; at + kRelaSize <= length; at += kRelaSize) {
          unsigned char* r = table + at;
          const uint64_t where = Le64(r);
          StoreLe64(r, Map64(map, where));
          if (static_cast<uint32_t>(Le64(r + 8)) != kRelocRelative) continue;
          const uint64_t addend = Le64(r + 16);
          StoreLe64(r + 16, Map64(map, addend));
          // The pointer itself, where the file holds it as the addend.
          uint64_t place;
          if (OffsetOf(data, size, where, 8, &place) && Le64(data + place) == addend) {
            StoreLe64(data + place, Map64(map, addend));
          }
        }
      } else if (type == kSectionSymtab || type == kSectionDynsym) {
        // The names are offsets into the linked string table: where that is loaded (.dynstr),
        // an offset is the distance from its start, which strings that came or went before a
        // name change.
        const uint32_t link = Le32(s + 40);
        bool loaded_names = false;
        uint32_t names_address = 0;
        if (link < section_count) {
          const unsigned char* n = data + sections + uint64_t{link} * section_size;
          names_address = static_cast<uint32_t>(Le64(n + 16));
          loaded_names = (Le64(n + 8) & kSectionAlloc) != 0 && names_address != 0;
        }
        for (uint64_t at = 0; at + kSymbolSize <= length; at += kSymbolSize) {
          unsigned char* sym = table + at;
          const uint32_t symbol_name = Le32(sym);
          if (loaded_names && symbol_name != 0) {
            StoreLe32(sym, map.Map(names_address + symbol_name) - map.Map(names_address));
          }
          const uint16_t index = Le16(sym + 6);
          const uint64_t value = Le64(sym + 8);
          // Defined in a section (not undefined, absolute or common).
          if (index == 0 || index >= 0xFF00 || value == 0) continue;
          StoreLe64(sym + 8, Map64(map, value));
        }
      }
    }
  }
  // The sorted table of .eh_frame_hdr (PT_GNU_EH_FRAME): the pc-relative pointer to .eh_frame,
  // then pairs of (start, FDE) relative to the table's own address.
  const uint64_t segments = Le64(data + 32);
  const uint16_t segment_size = Le16(data + 54);
  const uint16_t segment_count = Le16(data + 56);
  if (segments == 0 || segment_size < kProgramHeaderSize || segments > size ||
      uint64_t{segment_count} * segment_size > size - segments) {
    return;
  }
  for (uint16_t i = 0; i < segment_count; ++i) {
    const unsigned char* p = data + segments + uint64_t{i} * segment_size;
    if (Le32(p) != kSegmentEhFrame) continue;
    const uint64_t offset = Le64(p + 8), address = Le64(p + 16), length = Le64(p + 32);
    if (offset > size || length > size - offset || length < 12) continue;
    unsigned char* h = data + offset;
    // Version 1; .eh_frame's pointer pc-relative sdata4, the count udata4, the table
    // datarel sdata4.
    if (h[0] != 1 || h[1] != 0x1B || h[2] != 0x03 || h[3] != 0x3B) continue;
    const uint32_t base = static_cast<uint32_t>(address);
    const uint32_t mapped_base = map.Map(base);
    StoreLe32(h + 4, map.Map(base + 4 + Le32(h + 4)) - map.Map(base + 4));
    const uint64_t entries = Le32(h + 8);
    for (uint64_t k = 0; k < entries && 12 + 8 * k + 8 <= length; ++k) {
      unsigned char* e = h + 12 + 8 * k;
      StoreLe32(e, map.Map(base + Le32(e)) - mapped_base);
      StoreLe32(e + 4, map.Map(base + Le32(e + 4)) - mapped_base);
    }
  }
}
