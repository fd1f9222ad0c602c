// The code of an x86-64 ELF file, and a reversible rewrite of it that makes moved code read the
// same in two versions of a program.
//
// When code moves between two builds, every relative branch (E8 call, E9 jmp, 0F 80..8F jcc, each
// with a 32-bit displacement) and every RIP-relative operand that reaches across the move changes,
// though the instruction does not. EncodeX86Code replaces such a displacement by the address it
// points at (displacement + address of the end of the 4 bytes), so that a call to the same function
// reads the same wherever it stands; DecodeX86Code undoes it.
//
// The rewrite is exact on any bytes, code or not: the scan decides what to rewrite only from bytes
// it never rewrites (the bytes at its scan positions; a rewritten field is skipped as a whole), and
// a field is rewritten only while its value, read as signed, lies within +-16 MiB, a set that the
// rewrite maps onto itself (the sum is taken modulo 2^25 and sign-extended). Decoding sees the same
// scan positions and the same decisions, and subtracts what encoding added.
//
// In absolute form a call still changes when the function it calls moved. The source of a patch
// may therefore be rewritten through an address map instead (EncodeX86CodeMapped, and
// MapX86Tables for the addresses in its relocation, symbol and unwind tables): each address
// becomes where the map says it went, which is what the target reads. That rewrite is only ever
// made, by the generator and again by the updater from the same bytes and the same map, and
// never undone, so it needs no inverse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// A stretch of code in a file: `length` bytes from file offset `offset`, loaded at the virtual
// address `address` (its low 32 bits: the rewrite works modulo 2^25).
struct CodeRange {
  uint32_t offset;
  uint32_t length;
  uint32_t address;
};

// At most this many ranges per file; a file with more gets none.
constexpr uint32_t kMaxCodeRanges = 16;

struct CodeRanges {
  uint32_t count = 0;
  CodeRange range[kMaxCodeRanges] = {};
};

// The code ranges of an x86-64 ELF file (64-bit, little-endian, machine x86-64), from its own
// headers: the sections holding instructions (SHF_EXECINSTR with contents), or where the file has
// no usable section headers, its executable PT_LOAD segments. Every table and range is checked
// against `size`; a file that is not such an ELF file, or whose headers do not fit, gets no
// ranges (count 0).
void FindX86CodeRanges(const unsigned char* data, size_t size, CodeRanges* ranges);

// Whether `ranges` can describe a file of `size` bytes: at most kMaxCodeRanges, each inside the
// file, in ascending order of offset and not overlapping.
bool CodeRangesFit(const CodeRanges& ranges, uint64_t size);

// The fields that a rewrite turns to absolute form, as bits. Measured on released programs and
// libraries, calls and RIP-relative operands pay (either set alone can be the better one), while
// jumps and conditional branches mostly stay within a function, whose code moves as a whole, and
// read the same in relative form.
constexpr uint32_t kX86Calls = 1;         // E8 rel32
constexpr uint32_t kX86Jumps = 2;         // E9 rel32
constexpr uint32_t kX86Branches = 4;      // 0F 80..8F rel32
constexpr uint32_t kX86RipOperands = 8;   // ModRM 00 reg 101 disp32 after a common opcode
constexpr uint32_t kX86AllFields = 15;
// Not a field: the source's fields are rewritten through the patch's address map
// (EncodeX86CodeMapped) instead of with EncodeX86Code.
constexpr uint32_t kX86MappedSource = 16;
// Every bit a KTDIFX10 patch may set.
constexpr uint32_t kX86KnownBits = kX86AllFields | kX86MappedSource;

// Rewrites the `fields` within `ranges` of the file at `data` in place, relative to absolute
// (Encode) and back (Decode). Ranges must fit the file (CodeRangesFit); Decode(Encode(x)) == x for
// any bytes x.
void EncodeX86Code(unsigned char* data, const CodeRanges& ranges, uint32_t fields);
void DecodeX86Code(unsigned char* data, const CodeRanges& ranges, uint32_t fields);

// A map of the addresses of one version of a program to those of the next: from each `from` on
// (ascending), an address moves by `delta` (modulo 2^32), up to the next entry's `from`; below the
// first it stays. It tells where code and data that moved went, as the generator found it.
struct X86AddressShift {
  uint32_t from;
  uint32_t delta;
};
struct X86AddressMap {
  const X86AddressShift* shift = nullptr;
  size_t count = 0;
  // Optional, made by X86AddressIndex: for each bucket of 2^bucket_bits addresses from
  // shift[0].from on, how many shifts start at or below the bucket's first address, so that a
  // lookup searches the shifts of one bucket only. The answers are the same without it.
  const uint32_t* first = nullptr;
  size_t buckets = 0;
  uint32_t bucket_bits = 0;
  uint32_t Map(uint32_t address) const;
};

// A map with the index of its buckets, for the many lookups of a whole file: `map()` answers as
// the map given does (which must outlive this). Without memory for the index, `map()` is that
// map as it is.
class X86AddressIndex {
 public:
  explicit X86AddressIndex(const X86AddressMap& map);
  X86AddressIndex(const X86AddressIndex&) = delete;
  X86AddressIndex& operator=(const X86AddressIndex&) = delete;
  const X86AddressMap& map() const { return map_; }

 private:
  std::unique_ptr<uint32_t[]> first_;
  X86AddressMap map_;
};

// EncodeX86Code for the source of a patch, whose rewritten form is only ever made, never undone:
// each field becomes the *mapped* address it points at, which is what the same field of the next
// version reads after EncodeX86Code when the map is right. Not reversible, and needs not be: the
// target is rewritten with EncodeX86Code alone.
void EncodeX86CodeMapped(unsigned char* data, const CodeRanges& ranges, uint32_t fields,
                         const X86AddressMap& map);

// The addresses that an x86-64 ELF file's own tables hold, mapped through `map` as
// EncodeX86CodeMapped maps the fields of its code, for the source of a patch (never undone):
// the places and addends of its RELA relocations (and, for R_X86_64_RELATIVE ones, the pointer
// at the place when the file holds it there), the values of its defined symbols and the names
// of its symbols whose string table is loaded (.dynsym's, in .dynstr), the table of
// .eh_frame_hdr (PT_GNU_EH_FRAME, in its common encoding), and in .eh_frame each FDE's CIE
// pointer, and its pc_begin and LSDA pointer and each CIE's personality pointer where they are
// pc-relative sdata4 (what gcc emits; any other encoding is left alone), and the jump tables of
// .rodata (runs of 4-byte distances from the table into the code). Every table is found
// by the file's own headers and checked against `size`; a file that is not such an ELF file, or
// a table that does not fit, is left alone.
void MapX86Tables(unsigned char* data, size_t size, const X86AddressMap& map);

// DecodeX86Code for a file that passes by in pieces, in order, without holding the whole: each
// call is given the bytes [start, start + size) of the file, rewrites in place what it can, and
// returns the offset up to which the bytes are final. The bytes from there on (fewer than 5: a
// field may reach past the piece) must start the next call's piece. Once the piece reaches the
// end of the last range, every byte given is final. `ranges` must fit the file and outlive this.
class X86CodeStream {
 public:
  X86CodeStream(const CodeRanges& ranges, uint32_t fields);
  X86CodeStream(const X86CodeStream&) = delete;
  X86CodeStream& operator=(const X86CodeStream&) = delete;

  uint64_t Decode(unsigned char* data, uint64_t start, size_t size);

 private:
  const CodeRanges& ranges_;
  uint32_t fields_;
  bool candidate_[256];   // FillX86Candidates
  uint32_t range_ = 0;    // the range the next call continues in
  uint32_t scanned_ = 0;  // its next scan position, from the range's start
  unsigned before1_ = 0;  // the two bytes scanned before it
  unsigned before2_ = 0;
};

// The bytes that can start a field of `fields` (candidate[b] for each byte b): a scan position
// holding any other byte is never a field, whatever the bytes before it.
void FillX86Candidates(uint32_t fields, bool* candidate);
