// Fuzz target: the KTDIFF10 patch functions ReadDiffHeader, LoadSourceFile and ApplyDiff, and
// for inputs tagged KTDIFX10, KC (the compact form) or Z (KTDIFZ) ReadPatchHeader and
// ApplyPatchBody.
//
// The input is a patch file followed by the file to be patched. Where the input holds a header,
// the patch is the first 32 + control + diff + extra bytes that the header announces (or all of
// the input when it is shorter, which the header check must refuse); the rest is the file to be
// patched. Both are served from in-memory files, as descriptors, as the patch action opens them.
//
// Each step is held to a plain reading of the format: the header status, the source status with
// a bit-by-bit CRC, and the status and exact output of the application. ApplyDiff also runs
// after a CRC mismatch, on the source as loaded, since its checks must hold for any source of
// the announced length.
//
// A compact input (KTDIFC, tag "KC") is split after the length its varint header gives; its header
// is held to an independent reading of the varints, and applied it must give what its KTDIFF10
// equivalent gives (a triple cut short: nothing written, status 8).
//
// A KTDIFZ input (tag "Z") ends with the source, as long as its varint header says; the frame
// lies between the two. Its header is held to an independent reading; applied, the target must
// be written whole with the header's length and CRC, or not at all.
//
// A KTDIFX10 input is split the same way after its code table. Its header status is held to the
// table's rules (known fields, ranges inside their files); applied, the loaded source must come
// back unchanged, and a target written whole must, rewritten again, be what the plain reading of
// the body makes from the rewritten source.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/status.h"
#include "fuzz_support.h"
#include "patch/patch_format.h"
#include "patch/x86_code.h"

namespace {

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// CRC-32/BZIP2, one bit at a time.
uint32_t BitwiseCrc32(const uint8_t* data, size_t size) {
  uint32_t reg = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    reg ^= uint32_t{data[i]} << 24;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
  }
  return ~reg;
}

struct Lengths {
  uint32_t source, crc, control, diff, extra;
};

Lengths HeaderLengths(const uint8_t* patch) {
  return {Be32(patch + 8), Be32(patch + 12), Be32(patch + 20), Be32(patch + 24), Be32(patch + 28)};
}

int ExpectedHeaderStatus(const uint8_t* patch, size_t size) {
  if (size < 32) return STATUS_READ_ERROR;
  if (std::memcmp(patch, "KTDIFF10", 8) != 0) return STATUS_BAD_DATA;
  const Lengths n = HeaderLengths(patch);
  if (uint64_t{32} + n.control + n.diff + n.extra != size) return STATUS_BAD_DATA;
  if (n.control % 12 != 0) return STATUS_BAD_DATA;
  return STATUS_OK;
}

// Applies the patch body the way the format defines it; `out` receives the target bytes written
// before the status is known.
int ReferenceApply(const uint8_t* patch, const uint8_t* source, std::string* out) {
  const Lengths n = HeaderLengths(patch);
  const uint8_t* control = patch + 32;
  const uint8_t* diff = control + n.control;
  const uint8_t* extra = diff + n.diff;
  uint64_t source_pos = 0, diff_pos = 0, extra_pos = 0;
  for (uint64_t c = 0; c + 12 <= n.control; c += 12) {
    const uint64_t add = Be32(control + c);
    const uint64_t copy = Be32(control + c + 4);
    const int64_t seek = static_cast<int32_t>(Be32(control + c + 8));
    if (source_pos + add > n.source || diff_pos + add > n.diff) return STATUS_BAD_DATA;
    for (uint64_t i = 0; i < add; ++i) {
      out->push_back(static_cast<char>(diff[diff_pos + i] + source[source_pos + i]));
    }
    source_pos += add;
    diff_pos += add;
    if (extra_pos + copy > n.extra) return STATUS_BAD_DATA;
    out->append(reinterpret_cast<const char*>(extra + extra_pos), copy);
    extra_pos += copy;
    const int64_t next = static_cast<int64_t>(source_pos) + seek;
    if (next < 0 || next > static_cast<int64_t>(n.source)) return STATUS_BAD_DATA;
    source_pos = static_cast<uint64_t>(next);
  }
  return STATUS_OK;
}

// Whether `count` ranges at `raw` (12 bytes each) lie inside a file of `size` bytes, in order.
bool RangesFit(const uint8_t* raw, uint32_t count, uint64_t size) {
  uint64_t end = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t offset = Be32(raw + 12 * k), length = Be32(raw + 12 * k + 4);
    if (offset < end || offset + length > size) return false;
    end = offset + length;
  }
  return true;
}

// Splits the input into the patch (as long as its header says, `prefix` bytes of header and code
// table included, or all of the input) and the file to patch (the rest), and writes each into its
// file. Returns where the file to patch begins.
const uint8_t* SplitInput(const uint8_t* data, size_t size, size_t prefix,
                          fuzz::MemFile& patch_file, fuzz::MemFile& source_file,
                          size_t* patch_size, size_t* source_size) {
  *patch_size = size;
  if (size >= 32) {
    const Lengths n = HeaderLengths(data);
    const uint64_t announced = uint64_t{prefix} + n.control + n.diff + n.extra;
    if (announced < *patch_size) *patch_size = static_cast<size_t>(announced);
  }
  *source_size = size - *patch_size;
  patch_file.Fill(data, *patch_size);
  source_file.Fill(data + *patch_size, *source_size);
  return data + *patch_size;
}

int FuzzExecutablePatch(const uint8_t* data, size_t size, fuzz::MemFile& patch_file,
                        fuzz::MemFile& source_file, fuzz::MemFile& target_file) {
  // The table's length, when its counts can be read and are in range; else the header alone.
  size_t prefix = 32;
  bool counts_ok = false;
  if (size >= 44) {
    const uint32_t sources = Be32(data + 36), targets = Be32(data + 40);
    counts_ok = sources <= kMaxCodeRanges && targets <= kMaxCodeRanges;
    if (counts_ok) prefix = 44 + size_t{12} * (sources + targets);
  }
  // With a mapped source, the address map's length and entries end the prefix.
  const bool mapped = size >= 44 && (Be32(data + 32) & kX86MappedSource) != 0;
  uint32_t map_length = 0;
  if (counts_ok && mapped && size >= prefix + 4) {
    map_length = Be32(data + prefix);
    prefix += 4 + size_t{map_length};
  }
  size_t patch_size, source_size;
  const uint8_t* source = SplitInput(data, size, prefix, patch_file, source_file, &patch_size,
                                     &source_size);

  DiffHeader header;
  PatchCode code;
  int status = ReadPatchHeader(patch_file.fd(), &header, &code);
  if (status != STATUS_OK) return 0;
  const Lengths n = HeaderLengths(data);
  const uint32_t fields = Be32(data + 32);
  FUZZ_CHECK(counts_ok && patch_size >= prefix);
  FUZZ_CHECK(fields != 0 && (fields & ~kX86KnownBits) == 0 && code.fields == fields);
  FUZZ_CHECK(code.map_length == map_length && map_length % 8 == 0);
  FUZZ_CHECK(n.control % 12 == 0 && uint64_t{prefix} + n.control + n.diff + n.extra == patch_size);
  FUZZ_CHECK(RangesFit(data + 44, code.source.count, n.source));
  FUZZ_CHECK(RangesFit(data + 44 + 12 * code.source.count, code.target.count, header.target_length));
  FUZZ_CHECK(PatchPrefixSize(code) == prefix);

  unsigned char* loaded = nullptr;
  status = LoadSourceFile(header, source_file.fd(), &loaded);
  if (source_size == n.source) {
    FUZZ_CHECK(loaded != nullptr);
    // Rewriting is undone exactly, whatever the bytes.
    std::string rewritten(reinterpret_cast<const char*>(source), source_size);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&rewritten[0]);
    EncodeX86Code(bytes, code.source, code.fields);
    DecodeX86Code(bytes, code.source, code.fields);
    FUZZ_CHECK(std::memcmp(bytes, source, source_size) == 0);

    target_file.Fill(nullptr, 0);
    std::string body(reinterpret_cast<const char*>(data) + prefix, patch_size - prefix);
    const uint8_t* map_entries = data + prefix - map_length;
    status = ApplyPatchBody(header, code, reinterpret_cast<unsigned char*>(&body[0]), loaded,
                            target_file.fd(), nullptr, SourceUse::kRestore, map_entries);
    FUZZ_CHECK(std::memcmp(loaded, source, source_size) == 0);
    const std::string written = target_file.Contents();
    // The source as the patch applies to it: rewritten, or rewritten through its map.
    std::vector<X86AddressShift> map;
    const bool good_map = ReadAddressMap(code, map_entries, &map) == STATUS_OK;
    if (mapped) {
      EncodeX86CodeMapped(bytes, code.source, code.fields, {map.data(), map.size()});
      MapX86Tables(bytes, source_size, {map.data(), map.size()});
    } else {
      EncodeX86Code(bytes, code.source, code.fields);
    }
    std::string plain(reinterpret_cast<const char*>(data), 32);
    plain.append(reinterpret_cast<const char*>(data) + prefix, patch_size - prefix);
    std::string expected;
    const bool whole = good_map &&
                       ReferenceApply(reinterpret_cast<const uint8_t*>(plain.data()), bytes,
                                      &expected) == STATUS_OK &&
                       expected.size() == header.target_length;
    if (status != STATUS_OK) {
      FUZZ_CHECK(written.empty());
      FUZZ_CHECK(!whole || status == STATUS_NO_MEMORY);
    } else {
      FUZZ_CHECK(whole);
      std::string again = written;
      EncodeX86Code(reinterpret_cast<unsigned char*>(&again[0]), code.target, code.fields);
      FUZZ_CHECK(again == expected);
    }
  }
  std::free(loaded);
  return 0;
}

// A varint as the compact form defines it: 7 bits a byte, low bits first, at most 5 bytes and
// below 2^bits. 0 when read, STATUS_READ_ERROR when cut short, STATUS_BAD_DATA when malformed.
int Varint(const uint8_t* p, size_t size, size_t* pos, int bits, uint64_t* value) {
  uint64_t v = 0;
  for (int k = 0;; ++k) {
    if (k == 5) return STATUS_BAD_DATA;
    if (*pos == size) return STATUS_READ_ERROR;
    const uint8_t b = p[(*pos)++];
    v += uint64_t{b & 0x7Fu} << (7 * k);
    if (b < 0x80) break;
  }
  if (v >= (uint64_t{1} << bits)) return STATUS_BAD_DATA;
  *value = v;
  return 0;
}

int64_t Unzigzag(uint64_t u) { return (u % 2 == 0) ? static_cast<int64_t>(u / 2) : -static_cast<int64_t>(u / 2) - 1; }

void Put32(std::string* out, uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((v >> shift) & 0xFF));
}

// KTDIFC: the varint header and triples read by a plain reading of the format, the patch applied
// as its KTDIFF10 equivalent by ReferenceApply.
int FuzzCompactPatch(const uint8_t* data, size_t size, fuzz::MemFile& patch_file,
                     fuzz::MemFile& source_file, fuzz::MemFile& target_file) {
  size_t pos = 2;
  uint64_t source_length = 0, change = 0, control = 0, extra = 0;
  uint32_t crc = 0;
  int expected = Varint(data, size, &pos, 32, &source_length);
  if (expected == 0 && size - pos < 4) expected = STATUS_READ_ERROR;
  if (expected == 0) {
    crc = Be32(data + pos);
    pos += 4;
    expected = Varint(data, size, &pos, 33, &change);
  }
  if (expected == 0) expected = Varint(data, size, &pos, 32, &control);
  if (expected == 0) expected = Varint(data, size, &pos, 32, &extra);
  const int64_t target = static_cast<int64_t>(source_length) + Unzigzag(change);
  if (expected == 0 && (target < 0 || target >= (int64_t{1} << 32) ||
                        extra > static_cast<uint64_t>(target))) {
    expected = STATUS_BAD_DATA;
  }
  // The patch is as long as its header says (or all of the input); the rest is the source.
  size_t patch_size = size;
  if (expected == 0) {
    const uint64_t announced = pos + control + static_cast<uint64_t>(target);
    if (announced < patch_size) patch_size = static_cast<size_t>(announced);
    if (announced != patch_size) expected = STATUS_BAD_DATA;
  }
  const size_t source_size = size - patch_size;
  const uint8_t* source = data + patch_size;
  patch_file.Fill(data, patch_size);
  source_file.Fill(source, source_size);

  DiffHeader header;
  PatchCode code;
  int status = ReadPatchHeader(patch_file.fd(), &header, &code);
  FUZZ_CHECK(status == expected);
  if (status != STATUS_OK) return 0;
  FUZZ_CHECK(code.compact_prefix == pos && PatchPrefixSize(code) == pos && code.fields == 0);
  FUZZ_CHECK(header.source_length == source_length && header.source_crc == crc);
  FUZZ_CHECK(header.target_length == static_cast<uint64_t>(target));
  FUZZ_CHECK(header.control_length == control && header.extra_length == extra &&
             header.diff_length == static_cast<uint64_t>(target) - extra);
  FUZZ_CHECK(lseek(patch_file.fd(), 0, SEEK_CUR) == static_cast<off_t>(pos));

  unsigned char* loaded = nullptr;
  status = LoadSourceFile(header, source_file.fd(), &loaded);
  if (source_size != source_length) {
    FUZZ_CHECK(status == STATUS_BAD_DATA);
  } else {
    FUZZ_CHECK(loaded != nullptr);
    // The KTDIFF10 equivalent: the triples at 12 bytes each, unless one is malformed.
    const uint8_t* triples = data + pos;
    std::string fixed;
    bool whole = true;
    for (size_t at = 0; at < control && whole;) {
      uint64_t add, copy, seek;
      whole = Varint(triples, control, &at, 32, &add) == 0 &&
              Varint(triples, control, &at, 32, &copy) == 0 &&
              Varint(triples, control, &at, 32, &seek) == 0;
      if (!whole) break;
      Put32(&fixed, add);
      Put32(&fixed, copy);
      Put32(&fixed, static_cast<uint32_t>(static_cast<int32_t>(Unzigzag(seek))));
    }
    std::string plain = "KTDIFF10";
    for (uint64_t v : {source_length, uint64_t{crc}, static_cast<uint64_t>(target),
                       uint64_t{fixed.size()}, uint64_t{header.diff_length}, extra}) {
      Put32(&plain, v);
    }
    plain += fixed;
    plain.append(reinterpret_cast<const char*>(triples) + control, patch_size - pos - control);
    target_file.Fill(nullptr, 0);
    std::string body(reinterpret_cast<const char*>(triples), patch_size - pos);
    status = ApplyPatchBody(header, code, reinterpret_cast<unsigned char*>(&body[0]), loaded,
                            target_file.fd());
    if (!whole) {
      FUZZ_CHECK(status == STATUS_BAD_DATA || status == STATUS_NO_MEMORY);
      FUZZ_CHECK(target_file.Contents().empty());
    } else if (status != STATUS_NO_MEMORY) {
      std::string reference;
      FUZZ_CHECK(status == ReferenceApply(reinterpret_cast<const uint8_t*>(plain.data()), source,
                                          &reference));
      FUZZ_CHECK(target_file.Contents() == reference);
    }
  }
  std::free(loaded);
  return 0;
}

// KTDIFZ: the varint header read by a plain reading of the format; the source is the last
// source_length bytes of the input (when there are that many after the header), the frame the
// bytes before them. Applied, the target is written whole, of target_length bytes with the
// header's CRC, or nothing is written (status 8, or no memory).
int FuzzZstdPatch(const uint8_t* data, size_t size, fuzz::MemFile& patch_file,
                  fuzz::MemFile& source_file, fuzz::MemFile& target_file) {
  size_t pos = 1;
  uint64_t source_length = 0, change = 0;
  uint32_t source_crc = 0, target_crc = 0;
  int expected = Varint(data, size, &pos, 32, &source_length);
  if (expected == 0 && size - pos < 4) expected = STATUS_READ_ERROR;
  if (expected == 0) {
    source_crc = Be32(data + pos);
    pos += 4;
    expected = Varint(data, size, &pos, 33, &change);
  }
  if (expected == 0 && size - pos < 4) expected = STATUS_READ_ERROR;
  if (expected == 0) {
    target_crc = Be32(data + pos);
    pos += 4;
  }
  const int64_t target = static_cast<int64_t>(source_length) + Unzigzag(change);
  if (expected == 0 && (target < 0 || target >= (int64_t{1} << 31))) expected = STATUS_BAD_DATA;
  size_t patch_size = size;
  if (expected == 0 && size - pos >= source_length) patch_size = size - source_length;
  const size_t source_size = size - patch_size;
  const uint8_t* source = data + patch_size;
  patch_file.Fill(data, patch_size);
  source_file.Fill(source, source_size);

  DiffHeader header;
  PatchCode code;
  int status = ReadPatchHeader(patch_file.fd(), &header, &code);
  FUZZ_CHECK(status == expected);
  if (status != STATUS_OK) return 0;
  FUZZ_CHECK(code.zstd_prefix == pos && PatchPrefixSize(code) == pos && code.fields == 0 &&
             code.compact_prefix == 0);
  FUZZ_CHECK(header.source_length == source_length && header.source_crc == source_crc);
  FUZZ_CHECK(header.target_length == static_cast<uint64_t>(target) &&
             code.target_crc == target_crc);
  FUZZ_CHECK(header.control_length == patch_size - pos && header.diff_length == 0 &&
             header.extra_length == 0);
  FUZZ_CHECK(lseek(patch_file.fd(), 0, SEEK_CUR) == static_cast<off_t>(pos));

  unsigned char* loaded = nullptr;
  status = LoadSourceFile(header, source_file.fd(), &loaded);
  if (source_size != source_length) {
    FUZZ_CHECK(status == STATUS_BAD_DATA);
  } else {
    FUZZ_CHECK(status == (BitwiseCrc32(source, source_size) == source_crc
                              ? STATUS_OK
                              : STATUS_CHECKSUM_MISMATCH));
    FUZZ_CHECK(loaded != nullptr);
    // The body as the patch action holds it, applied whatever the source's CRC.
    target_file.Fill(nullptr, 0);
    std::string body(reinterpret_cast<const char*>(data) + pos, patch_size - pos);
    status = ApplyPatchBody(header, code, reinterpret_cast<unsigned char*>(&body[0]), loaded,
                            target_file.fd());
    const std::string written = target_file.Contents();
    if (status == STATUS_OK) {
      FUZZ_CHECK(written.size() == static_cast<uint64_t>(target));
      FUZZ_CHECK(BitwiseCrc32(reinterpret_cast<const uint8_t*>(written.data()),
                              written.size()) == target_crc);
    } else {
      FUZZ_CHECK(status == STATUS_BAD_DATA || status == STATUS_NO_MEMORY);
      FUZZ_CHECK(written.empty());
    }
  }
  std::free(loaded);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile patch_file("patch"), source_file("source"), target_file("target");
  if (size >= 8 && std::memcmp(data, "KTDIFX10", 8) == 0) {
    return FuzzExecutablePatch(data, size, patch_file, source_file, target_file);
  }
  if (size >= 2 && std::memcmp(data, "KC", 2) == 0) {
    return FuzzCompactPatch(data, size, patch_file, source_file, target_file);
  }
  if (size >= 1 && data[0] == 'Z') {
    return FuzzZstdPatch(data, size, patch_file, source_file, target_file);
  }

  size_t patch_size, source_size;
  const uint8_t* source = SplitInput(data, size, 32, patch_file, source_file, &patch_size,
                                     &source_size);

  DiffHeader header;
  int status = ReadDiffHeader(patch_file.fd(), &header);
  FUZZ_CHECK(status == ExpectedHeaderStatus(data, patch_size));
  if (status != STATUS_OK) return 0;
  const Lengths n = HeaderLengths(data);
  FUZZ_CHECK(header.source_length == n.source && header.source_crc == n.crc);
  FUZZ_CHECK(header.target_length == Be32(data + 16));
  FUZZ_CHECK(header.control_length == n.control && header.diff_length == n.diff &&
             header.extra_length == n.extra);
  FUZZ_CHECK(lseek(patch_file.fd(), 0, SEEK_CUR) == 32);

  unsigned char* loaded = nullptr;
  status = LoadSourceFile(header, source_file.fd(), &loaded);
  if (source_size != n.source) {
    FUZZ_CHECK(status == STATUS_BAD_DATA);
  } else {
    FUZZ_CHECK(loaded != nullptr);
    FUZZ_CHECK(std::memcmp(loaded, source, source_size) == 0);
    FUZZ_CHECK(status == (BitwiseCrc32(source, source_size) == n.crc ? STATUS_OK
                                                                      : STATUS_CHECKSUM_MISMATCH));
    FUZZ_CHECK(ComputeCrc32(source, static_cast<uint32_t>(source_size)) ==
               BitwiseCrc32(source, source_size));

    target_file.Fill(nullptr, 0);
    status = ApplyDiff(header, patch_file.fd(), loaded, target_file.fd());
    std::string expected;
    FUZZ_CHECK(status == ReferenceApply(data, source, &expected));
    FUZZ_CHECK(target_file.Contents() == expected);
  }
  std::free(loaded);
  return 0;
}
