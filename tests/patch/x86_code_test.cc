// The rewrite of x86-64 code for patching: it must give back every input byte for byte, code or
// not, and make moved calls read the same; the code ranges come from the file's own ELF headers,
// checked against its size.

#include "patch/x86_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::vector<unsigned char> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> out(size);
  for (unsigned char& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// Random bytes rich in what the rewrite looks for: opcodes, ModRM bytes 00 reg 101, and
// displacements inside and just outside the window.
std::vector<unsigned char> CodeLikeBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const unsigned char pieces[] = {0xE8, 0xE9, 0x0F, 0x84, 0x8B, 0x8D, 0x05, 0x15, 0x48, 0xFF,
                                  0x00, 0xFF, 0x01, 0xFE, 0x10, 0x3D};
  std::vector<unsigned char> out(size);
  for (unsigned char& b : out) {
    b = (rng() & 3) != 0 ? pieces[rng() % sizeof pieces] : static_cast<unsigned char>(rng());
  }
  return out;
}

struct RoundTripCase {
  const char* name;
  std::vector<unsigned char> data;
  CodeRanges ranges;
};

CodeRanges Ranges(std::initializer_list<CodeRange> list) {
  CodeRanges r;
  for (const CodeRange& range : list) r.range[r.count++] = range;
  return r;
}

void ExpectRoundTrip(const RoundTripCase& c) {
  ASSERT_TRUE(CodeRangesFit(c.ranges, c.data.size())) << c.name;
  for (uint32_t fields = 1; fields <= kX86AllFields; ++fields) {
    std::vector<unsigned char> work = c.data;
    EncodeX86Code(work.data(), c.ranges, fields);
    DecodeX86Code(work.data(), c.ranges, fields);
    size_t first = 0;
    while (first < work.size() && work[first] == c.data[first]) ++first;
    EXPECT_EQ(first, c.data.size()) << c.name << ", fields " << fields
                                    << ": the first byte that differs";
  }
}

TEST(X86Code, DecodingRestoresAnyBytes) {
  std::vector<RoundTripCase> cases;
  cases.push_back({"random, one range", RandomBytes(1 << 16, 1), Ranges({{0, 1 << 16, 0x1000}})});
  cases.push_back({"random, address near 2^32", RandomBytes(1 << 16, 2),
                   Ranges({{0, 1 << 16, 0xFFFFF000u}})});
  cases.push_back({"code-like, one range", CodeLikeBytes(1 << 16, 3),
                   Ranges({{0, 1 << 16, 0x401000}})});
  cases.push_back({"code-like, three ranges with gaps", CodeLikeBytes(1 << 16, 4),
                   Ranges({{10, 1000, 0x10}, {1011, 30000, 0x2000000}, {40000, 25536, 7}})});
  cases.push_back({"code-like, adjacent ranges", CodeLikeBytes(4096, 5),
                   Ranges({{0, 2049, 0}, {2049, 2047, 0x123456}})});
  // Every alignment of the range's start, and every cut of its end through a field.
  for (uint32_t start = 0; start < 8; ++start) {
    for (uint32_t cut = 0; cut < 8; ++cut) {
      std::vector<unsigned char> data = CodeLikeBytes(64, 100 + start * 8 + cut);
      data[64 - 8 + cut - (cut > 0 ? 1 : 0)] = 0xE8;
      cases.push_back({"alignments and cut fields", data, Ranges({{start, 56 + cut - start,
                                                                      start * 0x1001}})});
    }
  }
  // Fields at the window's edges, and ranges too short to hold one.
  std::vector<unsigned char> edges;
  for (uint32_t v : {0x00FFFFFFu, 0xFF000000u, 0x01000000u, 0xFEFFFFFFu, 0u, 0xFFFFFFFFu}) {
    for (unsigned char op : {0xE8, 0xE9}) {
      edges.push_back(op);
      for (int k = 0; k < 4; ++k) edges.push_back(static_cast<unsigned char>(v >> (8 * k)));
    }
  }
  cases.push_back({"window edges", edges,
                   Ranges({{0, static_cast<uint32_t>(edges.size()), 0x00FFFFF0}})});
  cases.push_back({"ranges of 0 to 5 bytes", {0xE8, 1, 2, 3, 4, 0xE8, 1, 2, 3, 0xE9, 0, 0, 0, 0, 0},
                   Ranges({{0, 0, 0}, {0, 4, 0}, {4, 5, 9}, {9, 6, 0}})});
  for (const RoundTripCase& c : cases) ExpectRoundTrip(c);
}

TEST(X86Code, MovedCallsReadTheSame) {
  // Two copies of "call f; jne g; mov rax, [rip+h]" at different places, each aimed at the same
  // targets: encoded, both read the same.
  auto code_at = [](uint32_t address, std::vector<unsigned char>* out) {
    const uint32_t f = 0x5000, g = 0x6000, h = 0x9000;
    auto put = [out](std::initializer_list<int> bytes, uint32_t target, uint32_t end) {
      for (int b : bytes) out->push_back(static_cast<unsigned char>(b));
      const uint32_t rel = target - end;
      for (int k = 0; k < 4; ++k) out->push_back(static_cast<unsigned char>(rel >> (8 * k)));
    };
    const uint32_t start = address + static_cast<uint32_t>(out->size());
    put({0xE8}, f, start + 5);
    put({0x0F, 0x85}, g, start + 11);
    put({0x48, 0x8B, 0x05}, h, start + 18);
  };
  std::vector<unsigned char> a, b;
  code_at(0x1000, &a);
  code_at(0x1234, &b);
  ASSERT_NE(a, b);
  EncodeX86Code(a.data(), Ranges({{0, static_cast<uint32_t>(a.size()), 0x1000}}), kX86AllFields);
  EncodeX86Code(b.data(), Ranges({{0, static_cast<uint32_t>(b.size()), 0x1234}}), kX86AllFields);
  EXPECT_EQ(a, b);
}

// The map of a source's addresses: below its first entry an address stays; from each entry on
// it moves by that entry's delta, modulo 2^32.
TEST(X86Code, AddressMapMovesFromEachEntryOn) {
  const X86AddressShift shifts[] = {{0x1000, 16}, {0x2000, 0u - 8}, {0xFFFFFF00u, 0x200}};
  const X86AddressMap map{shifts, 3};
  const struct {
    uint32_t address, mapped;
  } cases[] = {{0, 0},           {0xFFF, 0xFFF},       {0x1000, 0x1010}, {0x1FFF, 0x200F},
               {0x2000, 0x1FF8}, {0xFFFFFEFFu, 0xFFFFFEF7u}, {0xFFFFFF00u, 0x100}};
  for (const auto& c : cases) EXPECT_EQ(map.Map(c.address), c.mapped) << std::hex << c.address;
  EXPECT_EQ(X86AddressMap().Map(0x1234), 0x1234u);
}

// The index of a map's buckets changes no answer: on maps of one shift to many, packed close or
// spread over the whole address space, every address near a shift's start and random ones map
// as the map alone maps them.
TEST(X86Code, AnIndexedAddressMapAnswersAsTheMapAlone) {
  std::mt19937 random(27);
  const struct {
    size_t count;
    uint32_t spacing;  // the largest step between shifts
  } cases[] = {{1, 100}, {2, 1}, {3, 0xFFFFFFF}, {50, 16}, {1000, 4096}, {5000, 3}, {300, 1u << 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<X86AddressShift> shifts;
    uint64_t from = random() % 0x10000;
    for (size_t i = 0; i < c.count && from <= UINT32_MAX; ++i) {
      shifts.push_back({static_cast<uint32_t>(from), static_cast<uint32_t>(random())});
      from += 1 + random() % c.spacing;
    }
    const X86AddressMap plain{shifts.data(), shifts.size()};
    const X86AddressIndex index(plain);
    EXPECT_EQ(index.map().first != nullptr, shifts.size() >= 2);
    std::vector<uint32_t> addresses = {0, UINT32_MAX};
    for (const X86AddressShift& s : shifts) {
      for (uint32_t d : {0u - 1, 0u, 1u}) addresses.push_back(s.from + d);
    }
    for (int i = 0; i < 2000; ++i) addresses.push_back(static_cast<uint32_t>(random()));
    for (uint32_t a : addresses) {
      ASSERT_EQ(index.map().Map(a), plain.Map(a)) << std::hex << a;
    }
  }
}

// Rewriting the source through a map is EncodeX86Code of the code as it would stand where the
// map moves it: with a map that moves every address by `delta`, the rewritten source is the
// same bytes rewritten as if loaded `delta` further, on any bytes and for every set of fields;
// with an empty map, EncodeX86Code itself. The source's rewrite is never undone: only the
// target's is, and that is EncodeX86Code's.
TEST(X86Code, MappedSourceReadsAsTheCodeWhereTheMapPutsIt) {
  const struct {
    const char* name;
    std::vector<unsigned char> data;
    CodeRanges ranges;
    uint32_t delta;
  } cases[] = {
      {"random bytes, moved up", RandomBytes(20000, 7), Ranges({{0, 20000, 0x4000}}), 0x35},
      {"code-like bytes, moved down", CodeLikeBytes(20000, 8),
       Ranges({{16, 9000, 0x1000}, {9100, 10900, 0x800000}}), 0u - 0x1234},
      {"code-like bytes, moved far", CodeLikeBytes(5000, 9), Ranges({{0, 5000, 0x10}}),
       0x7F000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t fields = 1; fields <= kX86AllFields; ++fields) {
      std::vector<unsigned char> mapped = c.data, moved = c.data, plain = c.data,
                                 unmapped = c.data;
      const X86AddressShift everything[] = {{0, c.delta}};
      EncodeX86CodeMapped(mapped.data(), c.ranges, fields, {everything, 1});
      CodeRanges further = c.ranges;
      for (uint32_t k = 0; k < further.count; ++k) further.range[k].address += c.delta;
      EncodeX86Code(moved.data(), further, fields);
      EXPECT_TRUE(mapped == moved) << "fields " << fields;
      EncodeX86CodeMapped(unmapped.data(), c.ranges, fields, X86AddressMap());
      EncodeX86Code(plain.data(), c.ranges, fields);
      EXPECT_TRUE(unmapped == plain) << "fields " << fields;
    }
  }
}

uint64_t Le64At(const std::vector<unsigned char>& d, uint64_t at) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = (v << 8) | d[at + k];
  return v;
}

// The source's tables mapped: on this test's own program (position-independent, so it has
// R_X86_64_RELATIVE relocations and a .eh_frame_hdr), a map that moves everything by `delta`
// moves every RELATIVE addend and every defined dynamic symbol by it, and an empty map changes
// nothing. A file whose tables cannot be found in its own checked headers is left alone: bytes
// that are no ELF file, an ELF file cut short (its section table, at the end, gone: only the
// .eh_frame_hdr table is still found, which a move of everything leaves as it is), a section
// table that points past the end.
TEST(X86Code, MappedTablesMoveWithTheMap) {
  const std::string self = testing_support::ReadFile("/proc/self/exe");
  const std::vector<unsigned char> data(self.begin(), self.end());
#if defined(__x86_64__)
  const uint32_t delta = 0x12340;
  const X86AddressShift everything[] = {{0, delta}};
  const X86AddressMap map{everything, 1};
  std::vector<unsigned char> mapped = data;
  MapX86Tables(mapped.data(), mapped.size(), map);
  // The section table, read here as the oracle.
  const uint64_t table = Le64At(data, 40);
  const uint16_t count = static_cast<uint16_t>(data[60] | (data[61] << 8));
  ASSERT_LE(table + uint64_t{count} * 64, data.size());
  size_t relative = 0, symbols = 0;
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t s = table + uint64_t{i} * 64;
    const uint32_t type = static_cast<uint32_t>(Le64At(data, s + 4));
    const uint64_t offset = Le64At(data, s + 24), length = Le64At(data, s + 32);
    for (uint64_t at = offset; type == 4 && at + 24 <= offset + length; at += 24) {
      EXPECT_EQ(Le64At(mapped, at), Le64At(data, at) + delta);
      if (static_cast<uint32_t>(Le64At(data, at + 8)) != 8) continue;
      EXPECT_EQ(Le64At(mapped, at + 16), Le64At(data, at + 16) + delta);
      ++relative;
    }
    for (uint64_t at = offset; type == 11 && at + 24 <= offset + length; at += 24) {
      const uint16_t index = static_cast<uint16_t>(data[at + 6] | (data[at + 7] << 8));
      const uint64_t value = Le64At(data, at + 8);
      const bool defined = index != 0 && index < 0xFF00 && value != 0;
      EXPECT_EQ(Le64At(mapped, at + 8), defined ? value + delta : value);
      symbols += defined;
    }
  }
  EXPECT_GT(relative, 10u);
  EXPECT_GT(symbols, 0u);
  std::vector<unsigned char> unmapped = data;
  MapX86Tables(unmapped.data(), unmapped.size(), X86AddressMap());
  EXPECT_TRUE(unmapped == data) << "an empty map changes nothing";

  std::vector<unsigned char> table_past_end = data;
  table_past_end[40 + 5] = 0x7F;  // the section table's offset, far past the end
  const struct {
    const char* name;
    std::vector<unsigned char> file;
  } cases[] = {
      {"random bytes", RandomBytes(5000, 3)},
      {"code-like bytes", CodeLikeBytes(5000, 4)},
      {"the header alone", std::vector<unsigned char>(data.begin(), data.begin() + 64)},
      {"cut within the program headers",
       std::vector<unsigned char>(data.begin(), data.begin() + 100)},
      {"cut in the middle",
       std::vector<unsigned char>(data.begin(), data.begin() + data.size() / 2)},
      {"cut a byte short", std::vector<unsigned char>(data.begin(), data.end() - 1)},
      {"section table past the end", table_past_end},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> work = c.file;
    MapX86Tables(work.data(), work.size(), map);
    EXPECT_TRUE(work == c.file) << c.name;
  }
#endif
}

uint32_t Le32At(const std::vector<unsigned char>& d, uint64_t at) {
  return uint32_t{d[at]} | (uint32_t{d[at + 1]} << 8) | (uint32_t{d[at + 2]} << 16) |
         (uint32_t{d[at + 3]} << 24);
}

// The section of `data` named `name`: its header's offset in the file, or 0.
uint64_t SectionNamed(const std::vector<unsigned char>& d, const char* name) {
  const uint64_t table = Le64At(d, 40);
  const uint16_t count = static_cast<uint16_t>(d[60] | (d[61] << 8));
  const uint16_t names = static_cast<uint16_t>(d[62] | (d[63] << 8));
  if (table + uint64_t{count} * 64 > d.size() || names >= count) return 0;
  const uint64_t strings = Le64At(d, table + uint64_t{names} * 64 + 24);
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t s = table + uint64_t{i} * 64;
    const uint64_t at = strings + Le32At(d, s);
    if (at + std::strlen(name) < d.size() &&
        std::memcmp(&d[at], name, std::strlen(name) + 1) == 0) {
      return s;
    }
  }
  return 0;
}

// The FDEs of .eh_frame on this test's own program, against the table of its .eh_frame_hdr as
// the oracle (each FDE's start address and address, as the linker wrote them): with a map that
// moves the code, .eh_frame and the data apart, each FDE's pc_begin (pc-relative sdata4, what
// gcc emits) reads map(start) - map(field) after the mapping, and its CIE pointer the distance
// between where the map puts the pointer and its CIE.
TEST(X86Code, MappedEhFrameStartsReadWhereTheMapPutsTheirFunctions) {
#if defined(__x86_64__)
  const std::string self = testing_support::ReadFile("/proc/self/exe");
  const std::vector<unsigned char> data(self.begin(), self.end());
  const uint64_t text = SectionNamed(data, ".text"), eh = SectionNamed(data, ".eh_frame");
  ASSERT_NE(text, 0u);
  ASSERT_NE(eh, 0u);
  const uint32_t text_address = Le32At(data, text + 16);
  const uint32_t eh_address = Le32At(data, eh + 16);
  const uint64_t eh_offset = Le64At(data, eh + 24), eh_length = Le64At(data, eh + 32);
  // The code's second half moves up, .eh_frame's second half down, what follows it far up.
  const uint32_t text_middle = text_address + Le32At(data, text + 32) / 2;
  const uint32_t eh_middle = eh_address + static_cast<uint32_t>(eh_length / 2);
  const X86AddressShift shifts[] = {{text_middle, 0x3510},
                                    {eh_address, 0x200},
                                    {eh_middle, 0u - 0x88},
                                    {eh_address + static_cast<uint32_t>(eh_length), 0x123450}};
  const X86AddressMap map{shifts, 4};
  std::vector<unsigned char> mapped = data;
  MapX86Tables(mapped.data(), mapped.size(), map);
  // The .eh_frame_hdr table: (start, FDE) pairs relative to the header's address.
  const uint64_t phdrs = Le64At(data, 32);
  const uint16_t phnum = static_cast<uint16_t>(data[56] | (data[57] << 8));
  uint64_t hdr_offset = 0;
  uint32_t hdr_address = 0;
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint64_t p = phdrs + uint64_t{i} * 56;
    if (Le32At(data, p) != 0x6474E550) continue;
    hdr_offset = Le64At(data, p + 8);
    hdr_address = Le32At(data, p + 16);
  }
  ASSERT_NE(hdr_offset, 0u);
  ASSERT_EQ(Le32At(data, hdr_offset), 0x3B031B01u);  // version 1, the common encodings
  const uint32_t count = Le32At(data, hdr_offset + 8);
  ASSERT_GT(count, 100u);
  size_t moved = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t start = hdr_address + Le32At(data, hdr_offset + 12 + 8 * k);
    const uint32_t fde = hdr_address + Le32At(data, hdr_offset + 16 + 8 * k);
    const uint32_t field = fde + 8;  // after the length and the CIE pointer
    const uint64_t at = eh_offset + (fde - eh_address) + 8;
    ASSERT_EQ(Le32At(data, at), start - field) << "FDE " << k << " as the linker wrote it";
    EXPECT_EQ(Le32At(mapped, at), map.Map(start) - map.Map(field)) << "FDE " << k;
    // Its CIE pointer: the distance back to its CIE, between where the map puts the two.
    const uint32_t cie = fde + 4 - Le32At(data, at - 4);
    EXPECT_EQ(Le32At(mapped, at - 4), map.Map(fde + 4) - map.Map(cie)) << "FDE " << k;
    moved += Le32At(mapped, at) != Le32At(data, at);
  }
  EXPECT_GT(moved, count / 4);
  // Its .eh_frame with bytes flipped anywhere: the walk stays within the section (the sanitizer
  // builds check that), and the bytes before the section stay as the whole mapping left them.
  std::mt19937 rng(27);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<unsigned char> flipped = data;
    for (int k = 0; k < 16; ++k) {
      flipped[eh_offset + rng() % eh_length] ^= static_cast<unsigned char>(1u << (rng() % 8));
    }
    MapX86Tables(flipped.data(), flipped.size(), map);
    EXPECT_TRUE(std::equal(mapped.begin(), mapped.begin() + eh_offset, flipped.begin()))
        << "trial " << trial;
  }
#endif
}

// The names of the symbols, on this test's own program: .dynsym's are offsets into .dynstr,
// which is loaded, so with a map that moves the second half of .dynstr on by 0x40 (as if a
// string had come before it) every name there moves by 0x40 and the others stay; .symtab's
// names lie in .strtab, which is not loaded, and stay whatever the map.
TEST(X86Code, MappedSymbolNamesFollowTheirStrings) {
#if defined(__x86_64__)
  const std::string self = testing_support::ReadFile("/proc/self/exe");
  const std::vector<unsigned char> data(self.begin(), self.end());
  const uint64_t dynsym = SectionNamed(data, ".dynsym"), dynstr = SectionNamed(data, ".dynstr");
  ASSERT_NE(dynsym, 0u);
  ASSERT_NE(dynstr, 0u);
  const uint32_t strings = Le32At(data, dynstr + 16), half = Le32At(data, dynstr + 32) / 2;
  const X86AddressShift shifts[] = {{strings + half, 0x40}};
  std::vector<unsigned char> mapped = data;
  MapX86Tables(mapped.data(), mapped.size(), {shifts, 1});
  size_t moved = 0, stayed = 0;
  const uint64_t offset = Le64At(data, dynsym + 24), length = Le64At(data, dynsym + 32);
  for (uint64_t at = offset; at + 24 <= offset + length; at += 24) {
    const uint32_t name = Le32At(data, at);
    const uint32_t expected = name >= half ? name + 0x40 : name;
    EXPECT_EQ(Le32At(mapped, at), expected) << "symbol " << (at - offset) / 24;
    moved += name >= half;
    stayed += name != 0 && name < half;
  }
  EXPECT_GT(moved, 0u);
  EXPECT_GT(stayed, 0u);
  const uint64_t symtab = SectionNamed(data, ".symtab");
  if (symtab != 0) {
    const uint64_t s_offset = Le64At(data, symtab + 24), s_length = Le64At(data, symtab + 32);
    for (uint64_t at = s_offset; at + 24 <= s_offset + s_length; at += 24) {
      EXPECT_EQ(Le32At(mapped, at), Le32At(data, at)) << ".symtab symbol " << (at - s_offset) / 24;
    }
  }
#endif
}

// A small ELF file whose only section, besides the names, is .eh_frame: `eh` loaded at
// kEhAddress.
constexpr uint32_t kEhAddress = 0x2000;
std::vector<unsigned char> ElfWithEhFrame(const std::vector<unsigned char>& eh) {
  const char names[] = "\0.shstrtab\0.eh_frame";  // 21 bytes with the final NUL
  std::vector<unsigned char> f(64, 0);
  std::memcpy(f.data(), "\x7f" "ELF\x02\x01\x01", 7);
  f[16] = 3;   // ET_DYN
  f[18] = 62;  // x86-64
  const uint64_t names_offset = f.size();
  f.insert(f.end(), names, names + sizeof names);
  const uint64_t eh_offset = f.size();
  f.insert(f.end(), eh.begin(), eh.end());
  while (f.size() % 8 != 0) f.push_back(0);
  const uint64_t table = f.size();
  f.resize(table + 3 * 64, 0);
  auto put = [&f](uint64_t at, uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) f[at + k] = static_cast<unsigned char>(v >> (8 * k));
  };
  put(40, table, 8);
  put(58, 64, 2);
  put(60, 3, 2);
  put(62, 1, 2);
  put(table + 64 + 0, 1, 4);  // .shstrtab
  put(table + 64 + 4, 3, 4);
  put(table + 64 + 24, names_offset, 8);
  put(table + 64 + 32, sizeof names, 8);
  put(table + 128 + 0, 11, 4);  // .eh_frame
  put(table + 128 + 4, 1, 4);
  put(table + 128 + 16, kEhAddress, 8);
  put(table + 128 + 24, eh_offset, 8);
  put(table + 128 + 32, eh.size(), 8);
  return f;
}

// .eh_frame entries written by hand: each appends to `eh` and returns its offset there.
struct EhFrameWriter {
  std::vector<unsigned char> eh;
  void Put32(uint32_t v) {
    for (int k = 0; k < 4; ++k) eh.push_back(static_cast<unsigned char>(v >> (8 * k)));
  }
  // A CIE of version 1 with `augmentation` and its augmentation data `data` (its length is
  // written before it when the augmentation starts with 'z').
  size_t Cie(const char* augmentation, const std::vector<unsigned char>& data) {
    const size_t at = eh.size();
    std::vector<unsigned char> body = {0, 0, 0, 0, 1};
    body.insert(body.end(), augmentation, augmentation + std::strlen(augmentation) + 1);
    body.insert(body.end(), {1, 0x78, 16});  // alignments, the return address register
    if (augmentation[0] == 'z') body.push_back(static_cast<unsigned char>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    while (body.size() % 4 != 0) body.push_back(0);  // DW_CFA_nop
    Put32(static_cast<uint32_t>(body.size()));
    eh.insert(eh.end(), body.begin(), body.end());
    return at;
  }
  // An FDE of the CIE at `cie` whose pc_begin points at `start` (pc-relative) and, with
  // `lsda`, whose augmentation data is a pc-relative pointer to it.
  size_t Fde(size_t cie, uint32_t start, uint32_t lsda = 0, bool with_data = true) {
    const size_t at = eh.size();
    const uint32_t length = with_data ? (lsda != 0 ? 20 : 16) : 12;
    Put32(length);
    Put32(static_cast<uint32_t>(at + 4 - cie));
    Put32(start - (kEhAddress + static_cast<uint32_t>(at) + 8));
    Put32(0x40);  // pc_range
    if (with_data && lsda != 0) {
      // The data's length, room for the LSDA pointer, padding.
      eh.insert(eh.end(), {4, 0, 0, 0, 0, 0, 0, 0});
      const uint32_t field = kEhAddress + static_cast<uint32_t>(at) + 17;
      for (int k = 0; k < 4; ++k) {
        eh[at + 17 + k] = static_cast<unsigned char>((lsda - field) >> (8 * k));
      }
    } else if (with_data) {
      eh.insert(eh.end(), {0, 0, 0, 0});  // no data, and padding
    }
    return at;
  }
};

// The walk of .eh_frame: hand-written entries, each pc-relative field at f pointing at t
// expected as moved(t) - moved(f), by the map's moves written out by hand: the functions (from
// 0x1000) move up by 0x10, .eh_frame (0x2000) by 0x100 and from its 0x40th byte on by 0x140 (as
// if an FDE had come before there), the data after it (0x5000) by 0x1000. Each FDE's CIE pointer
// becomes the distance between where its field and its CIE went. What the walk cannot read is
// left alone, and so is everything after a length that does not fit; no bytes make it read
// outside the section.
TEST(X86Code, MappedEhFrameWalk) {
  const X86AddressShift shifts[] = {{0x1000, 0x10}, {0x2000, 0x100}, {0x2040, 0x140},
                                    {0x5000, 0x1000}};
  const X86AddressMap map{shifts, 4};
  auto moved = [](uint32_t a) -> uint32_t {
    return a >= 0x5000 ? a + 0x1000 : a >= 0x2040 ? a + 0x140 : a >= 0x2000 ? a + 0x100
                                    : a >= 0x1000 ? a + 0x10  : a;
  };
  // A field at .eh_frame + `at` pointing at `target`, and an FDE's CIE pointer, mapped.
  auto pcrel = [&](size_t at, uint32_t target) {
    return moved(target) - moved(kEhAddress + static_cast<uint32_t>(at));
  };
  auto cie_pointer = [&](size_t fde, size_t cie) {
    return moved(kEhAddress + static_cast<uint32_t>(fde + 4)) -
           moved(kEhAddress + static_cast<uint32_t>(cie));
  };
  struct Field {
    size_t at;          // in .eh_frame
    uint32_t expected;  // after the mapping; 0: as it was
  };
  struct Case {
    const char* name;
    std::vector<unsigned char> eh;
    std::vector<Field> fields;
  };
  std::vector<Case> cases;
  {
    // zR, pcrel sdata4: each pc_begin maps; the third FDE's CIE pointer lies past 0x40.
    EhFrameWriter w;
    const size_t cie = w.Cie("zR", {0x1B});
    const size_t f1 = w.Fde(cie, 0x1100), f2 = w.Fde(cie, 0x1800), f3 = w.Fde(cie, 0x1900);
    w.Put32(0);
    ASSERT_EQ(f3 + 4, 0x40u);
    cases.push_back({"zR", w.eh,
                     {{f1 + 4, cie_pointer(f1, cie)}, {f1 + 8, pcrel(f1 + 8, 0x1100)},
                      {f2 + 4, cie_pointer(f2, cie)}, {f2 + 8, pcrel(f2 + 8, 0x1800)},
                      {f3 + 4, 0x40 + 0x40}, {f3 + 8, pcrel(f3 + 8, 0x1900)}}});
  }
  {
    // zPLR: the personality pointer (indirect pcrel sdata4) at 0x5008, the LSDA at 0x5100.
    EhFrameWriter w;
    std::vector<unsigned char> data = {0x9B, 0, 0, 0, 0, 0x1B, 0x1B};
    const size_t cie = w.Cie("zPLR", data);
    const size_t personality = cie + 4 + 4 + 1 + 5 + 3 + 1 + 1;
    const uint32_t p_field = kEhAddress + uint32_t(personality);
    for (int k = 0; k < 4; ++k) w.eh[personality + k] = (0x5008 - p_field) >> (8 * k);
    const size_t f1 = w.Fde(cie, 0x1200, 0x5100);
    w.Put32(0);
    cases.push_back({"zPLR", w.eh,
                     {{personality, 0x6008 - (p_field + 0x100)},
                      {f1 + 4, cie_pointer(f1, cie)},
                      {f1 + 8, 0x1210 - (kEhAddress + uint32_t(f1) + 8 + 0x100)},
                      {f1 + 17, 0x6100 - (kEhAddress + uint32_t(f1) + 17 + 0x100)}}});
  }
  {
    // Encodings other than pcrel sdata4 are left alone (udata4 absolute, datarel sdata4, none),
    // and so is a CIE whose augmentation the walk does not know; the walk goes on after them,
    // and their FDEs' CIE pointers are mapped all the same.
    EhFrameWriter w;
    const size_t absolute = w.Cie("zR", {0x03}), datarel = w.Cie("zR", {0x3B});
    const size_t none = w.Cie("", {}), unknown = w.Cie("zXR", {0x00, 0x1B});
    const size_t good = w.Cie("zR", {0x1B});
    const size_t f1 = w.Fde(absolute, 0x1100), f2 = w.Fde(datarel, 0x1100);
    const size_t f3 = w.Fde(none, 0x1100, 0, false), f4 = w.Fde(unknown, 0x1100);
    const size_t f5 = w.Fde(good, 0x1900);
    cases.push_back({"other encodings", w.eh,
                     {{f1 + 4, cie_pointer(f1, absolute)}, {f1 + 8, 0},
                      {f2 + 4, cie_pointer(f2, datarel)}, {f2 + 8, 0},
                      {f3 + 4, cie_pointer(f3, none)}, {f3 + 8, 0},
                      {f4 + 4, cie_pointer(f4, unknown)}, {f4 + 8, 0},
                      {f5 + 4, cie_pointer(f5, good)}, {f5 + 8, pcrel(f5 + 8, 0x1900)}}});
  }
  // What stops the walk: the entries before are mapped, the ones after are not.
  const struct {
    const char* name;
    int how;
  } stops[] = {{"a terminator", 0},       {"a length past the end", 1},
               {"a 64-bit length", 2},     {"a CIE pointer before the start", 3},
               {"a length below 4", 4}};
  for (const auto& stop : stops) {
    EhFrameWriter w;
    const size_t cie = w.Cie("zR", {0x1B});
    const size_t f1 = w.Fde(cie, 0x1100);
    const size_t bad = w.eh.size();
    w.Fde(cie, 0x1200);
    const size_t f3 = w.Fde(cie, 0x1300);
    switch (stop.how) {
      case 0: for (int k = 0; k < 4; ++k) w.eh[bad + k] = 0; break;
      case 1: w.eh[bad + 3] = 0x10; break;
      case 2: for (int k = 0; k < 4; ++k) w.eh[bad + k] = 0xFF; break;
      case 3: w.eh[bad + 4] = 0xF0; w.eh[bad + 5] = 0x10; break;
      case 4: w.eh[bad] = 2; w.eh[bad + 1] = 0; break;
    }
    cases.push_back({stop.name, w.eh,
                     {{f1 + 4, cie_pointer(f1, cie)}, {f1 + 8, pcrel(f1 + 8, 0x1100)},
                      {f3 + 4, 0}, {f3 + 8, 0}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> file = ElfWithEhFrame(c.eh);
    const size_t eh_offset = 64 + 21;
    std::vector<unsigned char> work = file;
    MapX86Tables(work.data(), work.size(), map);
    std::vector<unsigned char> expected = file;
    for (const Field& f : c.fields) {
      if (f.expected == 0) continue;
      for (int k = 0; k < 4; ++k) {
        expected[eh_offset + f.at + k] = static_cast<unsigned char>(f.expected >> (8 * k));
      }
    }
    for (size_t k = 0; k < file.size(); ++k) {
      ASSERT_EQ(work[k], expected[k]) << "at .eh_frame + " << (k - eh_offset);
    }
    // Cut short anywhere, the section reads nothing past its end (the sanitizer builds check
    // that), and each field either is mapped as in the whole or stays; no other byte changes.
    for (size_t cut = 0; cut < c.eh.size(); ++cut) {
      const std::vector<unsigned char> eh(c.eh.begin(), c.eh.begin() + cut);
      const std::vector<unsigned char> short_file = ElfWithEhFrame(eh);
      std::vector<unsigned char> short_work = short_file;
      MapX86Tables(short_work.data(), short_work.size(), map);
      std::vector<bool> field_byte(cut, false);
      for (const Field& f : c.fields) {
        if (f.at + 4 > cut) continue;
        const size_t at = eh_offset + f.at;
        const bool as_it_was = std::equal(&short_work[at], &short_work[at] + 4, &short_file[at]);
        const bool as_mapped = std::equal(&short_work[at], &short_work[at] + 4, &expected[at]);
        EXPECT_TRUE(as_it_was || as_mapped) << "cut at " << cut << ", field at " << f.at;
        for (size_t k = 0; k < 4; ++k) field_byte[f.at + k] = true;
      }
      for (size_t k = 0; k < short_file.size(); ++k) {
        if (k >= eh_offset && k - eh_offset < cut && field_byte[k - eh_offset]) continue;
        ASSERT_EQ(short_work[k], short_file[k]) << "cut at " << cut << ", byte " << k;
      }
    }
  }
  // Random bytes as .eh_frame, and random bytes after a well-formed CIE: never a read outside
  // the section, and nothing outside .eh_frame changes.
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::vector<unsigned char> eh = RandomBytes(64 + seed % 300, seed);
    if (seed % 2 == 0) {
      EhFrameWriter w;
      if (seed % 4 == 0) {
        w.Cie("zPLR", {0x9B, 0, 0, 0, 0, 0x1B, 0x1B});
      } else {
        w.Cie("zR", {0x1B});
      }
      eh.insert(eh.begin(), w.eh.begin(), w.eh.end());
      // Small lengths, so that the random entries are walked.
      for (size_t at = w.eh.size(); at + 4 <= eh.size(); at += 12) {
        eh[at] = static_cast<unsigned char>(8 + (eh[at] & 0x0C));
        eh[at + 1] = eh[at + 2] = eh[at + 3] = 0;
      }
    }
    const std::vector<unsigned char> file = ElfWithEhFrame(eh);
    std::vector<unsigned char> work = file;
    MapX86Tables(work.data(), work.size(), map);
    const size_t eh_offset = 64 + 21;
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + eh_offset, work.begin())) << seed;
    EXPECT_TRUE(std::equal(file.begin() + eh_offset + eh.size(), file.end(),
                           work.begin() + eh_offset + eh.size())) << seed;
  }
}

// A small ELF file with 0x1000 bytes of code (.text, at 0x1000, when `with_code`) and `rodata`
// (.rodata, at `rodata_address`).
std::vector<unsigned char> ElfWithRodata(const std::vector<unsigned char>& rodata,
                                         uint32_t rodata_address, bool with_code = true) {
  const char names[] = "\0.shstrtab\0.text\0.rodata";  // 25 bytes with the final NUL
  std::vector<unsigned char> f(64, 0);
  std::memcpy(f.data(), "\x7f" "ELF\x02\x01\x01", 7);
  f[16] = 3;
  f[18] = 62;
  const uint64_t names_offset = f.size();
  f.insert(f.end(), names, names + sizeof names);
  const uint64_t text_offset = f.size();
  f.resize(f.size() + 0x1000, 0xCC);
  const uint64_t rodata_offset = f.size();
  f.insert(f.end(), rodata.begin(), rodata.end());
  while (f.size() % 8 != 0) f.push_back(0);
  const uint64_t table = f.size();
  f.resize(table + 4 * 64, 0);
  auto put = [&f](uint64_t at, uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) f[at + k] = static_cast<unsigned char>(v >> (8 * k));
  };
  put(40, table, 8);
  put(58, 64, 2);
  put(60, 4, 2);
  put(62, 1, 2);
  const struct {
    uint32_t name, type;
    uint64_t flags, address, offset, size;
  } sections[] = {{1, 3, 0, 0, names_offset, sizeof names},
                  {11, 1, with_code ? 6u : 2u, 0x1000, text_offset, 0x1000},
                  {17, 1, 2, rodata_address, rodata_offset, rodata.size()}};
  for (int i = 0; i < 3; ++i) {
    const uint64_t s = table + 64 * (i + 1);
    put(s, sections[i].name, 4);
    put(s + 4, sections[i].type, 4);
    put(s + 8, sections[i].flags, 8);
    put(s + 16, sections[i].address, 8);
    put(s + 24, sections[i].offset, 8);
    put(s + 32, sections[i].size, 8);
  }
  return f;
}

// The jump tables of .rodata: a run of at least four 4-byte entries that each point into the
// code from the run's start becomes map(table + entry) - map(table), worked out here by hand for
// a map that moves the code from 0x1000 by 0x10 and from 0x1800 by 0x30, and .rodata (0x8000)
// by 0x200. Shorter runs, entries past the code, and a file without code are left alone;
// random bytes change nothing outside .rodata.
TEST(X86Code, MappedJumpTables) {
  const X86AddressShift shifts[] = {{0x1000, 0x10}, {0x1800, 0x30}, {0x8000, 0x200}};
  const X86AddressMap map{shifts, 3};
  auto moved = [](uint32_t a) -> uint32_t {
    return a >= 0x8000 ? a + 0x200 : a >= 0x1800 ? a + 0x30 : a >= 0x1000 ? a + 0x10 : a;
  };
  struct Entry {
    uint32_t table, target;  // an entry: target - table
    bool mapped;
  };
  const struct {
    const char* name;
    uint32_t address;  // of .rodata
    std::vector<Entry> entries;
    bool with_code;
  } cases[] = {
      {"a table of five",
       0x8000,
       {{0x8000, 0x1100, true}, {0x8000, 0x1200, true}, {0x8000, 0x1900, true},
        {0x8000, 0x1104, true}, {0x8000, 0x1FFF, true}},
       true},
      {"a run of three",
       0x8000,
       {{0x8000, 0x1100, false}, {0x8000, 0x1200, false}, {0x8000, 0x1900, false},
        {0, 0x12345678, false}},
       true},
      {"a run ended by an entry past the code",
       0x8000,
       {{0x8000, 0x1100, true}, {0x8000, 0x1200, true}, {0x8000, 0x1900, true},
        {0x8000, 0x1300, true}, {0x8000, 0x2000, false}, {0x8014, 0x1100, false},
        {0x8014, 0x1104, false}},
       true},
      {"a second table after data",
       0x8004,
       {{0, 0xFFFFFFFF, false}, {0x8008, 0x1100, true}, {0x8008, 0x1A00, true},
        {0x8008, 0x1B00, true}, {0x8008, 0x1C00, true}},
       true},
      {"no code", 0x8000,
       {{0x8000, 0x1100, false}, {0x8000, 0x1200, false}, {0x8000, 0x1900, false},
        {0x8000, 0x1104, false}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> rodata, expected;
    for (const Entry& e : c.entries) {
      const uint32_t value = e.target - e.table;
      const uint32_t want = e.mapped ? moved(e.target) - moved(e.table) : value;
      for (int k = 0; k < 4; ++k) {
        rodata.push_back(static_cast<unsigned char>(value >> (8 * k)));
        expected.push_back(static_cast<unsigned char>(want >> (8 * k)));
      }
    }
    const std::vector<unsigned char> file = ElfWithRodata(rodata, c.address, c.with_code);
    std::vector<unsigned char> work = file;
    MapX86Tables(work.data(), work.size(), map);
    const std::vector<unsigned char> want_file = ElfWithRodata(expected, c.address, c.with_code);
    for (size_t k = 0; k < file.size(); ++k) ASSERT_EQ(work[k], want_file[k]) << "byte " << k;
  }
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    std::vector<unsigned char> rodata = RandomBytes(4 + seed * 7, seed);
    // Many entries into the code, some not.
    for (size_t at = 0; at + 4 <= rodata.size(); at += 4) {
      if (rodata[at] & 1) continue;
      const uint32_t value = 0x1000 + (Le32At(rodata, at) & 0xFFF) - (0x8000 + uint32_t(at));
      for (int k = 0; k < 4; ++k) rodata[at + k] = static_cast<unsigned char>(value >> (8 * k));
    }
    const std::vector<unsigned char> file = ElfWithRodata(rodata, 0x8000 + seed % 4);
    std::vector<unsigned char> work = file;
    MapX86Tables(work.data(), work.size(), map);
    const size_t rodata_offset = 64 + 25 + 0x1000;
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + rodata_offset, work.begin())) << seed;
    EXPECT_TRUE(std::equal(file.begin() + rodata_offset + rodata.size(), file.end(),
                           work.begin() + rodata_offset + rodata.size()))
        << seed;
  }
}

TEST(X86Code, RealProgramRoundTrips) {
  // This test's own program: an x86-64 ELF file built here.
  const std::string self = testing_support::ReadFile("/proc/self/exe");
  std::vector<unsigned char> data(self.begin(), self.end());
  CodeRanges ranges;
  FindX86CodeRanges(data.data(), data.size(), &ranges);
#if defined(__x86_64__)
  ASSERT_GT(ranges.count, 0u);
#endif
  ASSERT_TRUE(CodeRangesFit(ranges, data.size()));
  for (uint32_t fields : {kX86Calls | kX86RipOperands, kX86AllFields}) {
    std::vector<unsigned char> work = data;
    EncodeX86Code(work.data(), ranges, fields);
    if (ranges.count > 0) {
      EXPECT_NE(work, data);
    }
    DecodeX86Code(work.data(), ranges, fields);
    EXPECT_TRUE(work == data) << "fields " << fields;
  }
}

// The rewrite as its definition states it, one scan position at a time: the quick scan (which
// passes over bytes that cannot start a field in bulk) must make exactly the same changes.
void ReferenceRewrite(unsigned char* data, const CodeRanges& ranges, uint32_t fields,
                      bool encode) {
  static const unsigned char kOne[] = {0x01, 0x03, 0x09, 0x0B, 0x21, 0x23, 0x29, 0x2B, 0x31, 0x33,
                                       0x38, 0x39, 0x3A, 0x3B, 0x63, 0x80, 0x81, 0x83, 0x84, 0x85,
                                       0x88, 0x89, 0x8A, 0x8B, 0x8D, 0xC6, 0xC7, 0xF6, 0xF7, 0xFF};
  static const unsigned char kTwo[] = {0x10, 0x11, 0x12, 0x16, 0x28, 0x29, 0x2A, 0x2E, 0x2F,
                                       0x51, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5C,
                                       0x5D, 0x5E, 0x5F, 0x6E, 0x6F, 0x7E, 0x7F, 0xB6, 0xB7,
                                       0xBE, 0xBF, 0xD6, 0xDB, 0xEB, 0xEF, 0xFE};
  auto in = [](const unsigned char* table, size_t n, unsigned b) {
    return std::find(table, table + n, b) != table + n;
  };
  for (uint32_t k = 0; k < ranges.count; ++k) {
    unsigned char* p = data + ranges.range[k].offset;
    const uint32_t length = ranges.range[k].length;
    unsigned before1 = 0, before2 = 0;
    for (uint32_t i = 0; i + 5 <= length;) {
      const unsigned b = p[i];
      bool field = before1 == 0x0F ? (fields & kX86Branches) && b >= 0x80 && b <= 0x8F
                                   : ((fields & kX86Calls) && b == 0xE8) ||
                                         ((fields & kX86Jumps) && b == 0xE9);
      if (!field && (fields & kX86RipOperands) && (b & 0xC7) == 0x05) {
        field = before2 == 0x0F ? in(kTwo, sizeof kTwo, before1) : in(kOne, sizeof kOne, before1);
      }
      if (!field) {
        before2 = before1;
        before1 = b;
        ++i;
        continue;
      }
      uint32_t v = 0;
      for (int n = 0; n < 4; ++n) v |= uint32_t{p[i + 1 + n]} << (8 * n);
      if (static_cast<int32_t>(v) >= -(1 << 24) && static_cast<int32_t>(v) < (1 << 24)) {
        const uint32_t end = ranges.range[k].address + i + 5;
        uint32_t w = (encode ? v + end : v - end) & ((1u << 25) - 1);
        if (w & (1u << 24)) w |= ~((1u << 25) - 1);
        for (int n = 0; n < 4; ++n) p[i + 1 + n] = static_cast<unsigned char>(w >> (8 * n));
      }
      i += 5;
      before1 = before2 = 0;
    }
  }
}

// Inputs for the comparisons with the reference: random bytes, bytes rich in what the rewrite
// looks for, this test's own program.
struct CompareCase {
  const char* name;
  std::vector<unsigned char> data;
  CodeRanges ranges;
};

std::vector<CompareCase> CompareCases() {
  std::vector<CompareCase> cases;
  cases.push_back({"random", RandomBytes(100000, 11), Ranges({{3, 99990, 0x1000}})});
  cases.push_back({"code-like", CodeLikeBytes(100000, 12),
                   Ranges({{0, 17, 5}, {17, 40000, 0x401000}, {40020, 59980, 0xFFFFFF00u}})});
  // Long runs without a candidate byte, then candidates packed close, at every offset from the
  // ends of a 16-byte step.
  std::vector<unsigned char> sparse(4096, 0x90);
  for (size_t at = 100; at + 8 < sparse.size(); at += 37 + at % 23) {
    sparse[at] = at % 3 == 0 ? 0xE8 : at % 3 == 1 ? 0x05 : 0x0F;
    sparse[at + 1] = 0x85;
    sparse[at - 1] = 0x8B;
  }
  cases.push_back({"sparse candidates", sparse, Ranges({{1, 4090, 0x2000}})});
  const std::string self = testing_support::ReadFile("/proc/self/exe");
  CompareCase program{"this program", std::vector<unsigned char>(self.begin(), self.end()), {}};
  FindX86CodeRanges(program.data.data(), program.data.size(), &program.ranges);
  cases.push_back(program);
  return cases;
}

TEST(X86Code, RewritesAsTheReferenceDoes) {
  for (const CompareCase& c : CompareCases()) {
    ASSERT_TRUE(CodeRangesFit(c.ranges, c.data.size())) << c.name;
    for (uint32_t fields = 1; fields <= kX86AllFields; ++fields) {
      std::vector<unsigned char> quick = c.data, reference = c.data;
      EncodeX86Code(quick.data(), c.ranges, fields);
      ReferenceRewrite(reference.data(), c.ranges, fields, true);
      ASSERT_TRUE(quick == reference) << c.name << ", fields " << fields << ", encoding";
      DecodeX86Code(quick.data(), c.ranges, fields);
      ReferenceRewrite(reference.data(), c.ranges, fields, false);
      ASSERT_TRUE(quick == reference) << c.name << ", fields " << fields << ", decoding";
      // Decoding bytes that were never encoded: the same scan, other values.
      quick = c.data;
      reference = c.data;
      DecodeX86Code(quick.data(), c.ranges, fields);
      ReferenceRewrite(reference.data(), c.ranges, fields, false);
      ASSERT_TRUE(quick == reference) << c.name << ", fields " << fields << ", decoding raw";
    }
  }
}

// The file decoded piece by piece, as the patch's target is written, gives what decoding it
// whole gives, however it is cut: pieces of 5 bytes up to more than the whole, cuts through
// fields and at range boundaries.
TEST(X86Code, StreamDecodesAsTheWhole) {
  std::mt19937 rng(7);
  for (const CompareCase& c : CompareCases()) {
    for (uint32_t fields : {kX86Calls | kX86RipOperands, kX86AllFields, kX86Branches}) {
      std::vector<unsigned char> encoded = c.data;
      EncodeX86Code(encoded.data(), c.ranges, fields);
      std::vector<unsigned char> whole = encoded;
      DecodeX86Code(whole.data(), c.ranges, fields);
      for (size_t max_piece : {size_t{5}, size_t{7}, size_t{64}, size_t{4099}, c.data.size() + 9}) {
        X86CodeStream stream(c.ranges, fields);
        std::vector<unsigned char> out;
        std::vector<unsigned char> piece;  // what the last call left, then the next bytes
        uint64_t start = 0;
        size_t next = 0;
        while (next < encoded.size() || !piece.empty()) {
          const size_t want = 5 + rng() % (max_piece - 4);
          while (piece.size() < want && next < encoded.size()) piece.push_back(encoded[next++]);
          const uint64_t settled = stream.Decode(piece.data(), start, piece.size());
          ASSERT_GE(settled, start);
          ASSERT_LE(settled, start + piece.size());
          if (next == encoded.size()) {
            ASSERT_EQ(settled, start + piece.size()) << c.name;
          }
          ASSERT_LT(start + piece.size() - settled, 5u) << c.name;
          out.insert(out.end(), piece.begin(), piece.begin() + (settled - start));
          piece.erase(piece.begin(), piece.begin() + (settled - start));
          start = settled;
        }
        ASSERT_TRUE(out == whole) << c.name << ", fields " << fields << ", pieces up to "
                                  << max_piece;
      }
    }
  }
}

// A minimal ELF64 x86-64 header with one section table of `sections` entries at `table`; each
// entry executable, at offset 0x100, 0x40 bytes.
std::vector<unsigned char> TinyElf(uint64_t table, uint16_t sections, uint64_t section_size,
                                   size_t file_size) {
  std::vector<unsigned char> f(file_size, 0);
  auto le = [&f](size_t at, uint64_t v, int bytes) {
    for (int k = 0; k < bytes && at + k < f.size(); ++k) {
      f[at + k] = static_cast<unsigned char>(v >> (8 * k));
    }
  };
  const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(f.data(), ident, sizeof ident);
  le(18, 62, 2);
  le(40, table, 8);
  le(58, 64, 2);
  le(60, sections, 2);
  for (uint16_t i = 0; i < sections; ++i) {
    const size_t s = table + size_t{i} * 64;
    le(s + 4, 1, 4);      // SHT_PROGBITS
    le(s + 8, 6, 8);      // SHF_ALLOC | SHF_EXECINSTR
    le(s + 16, 0x1100, 8);
    le(s + 24, 0x100 + i * 0x40, 8);
    le(s + 32, section_size, 8);
  }
  return f;
}

TEST(X86Code, CodeRangesComeFromWellFormedHeadersOnly) {
  struct Case {
    const char* name;
    std::vector<unsigned char> file;
    uint32_t ranges;
  };
  std::vector<unsigned char> not_x86 = TinyElf(0x200, 1, 0x40, 0x400);
  not_x86[18] = 3;  // i386
  std::vector<unsigned char> big_endian = TinyElf(0x200, 1, 0x40, 0x400);
  big_endian[5] = 2;
  std::vector<unsigned char> short_header = TinyElf(0x200, 1, 0x40, 0x400);
  short_header.resize(63);
  const Case cases[] = {
      {"well formed", TinyElf(0x200, 2, 0x40, 0x400), 2},
      {"too short for a header", short_header, 0},
      {"section table past the end", TinyElf(0x3F0, 1, 0x40, 0x400), 0},
      {"section past the end", TinyElf(0x200, 1, 0x400, 0x400), 0},
      {"overlapping sections", TinyElf(0x200, 2, 0x41, 0x400), 0},
      {"too many sections", TinyElf(0x200, kMaxCodeRanges + 1, 0x10, 0x1000), 0},
      {"not x86-64", not_x86, 0},
      {"big-endian", big_endian, 0},
  };
  for (const Case& c : cases) {
    CodeRanges ranges;
    FindX86CodeRanges(c.file.data(), c.file.size(), &ranges);
    EXPECT_EQ(ranges.count, c.ranges) << c.name;
    EXPECT_TRUE(CodeRangesFit(ranges, c.file.size())) << c.name;
  }
}

}  // namespace
