// Fuzz target: the KTDIFF10 patch functions ReadDiffHeader, LoadSourceFile and ApplyDiff.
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
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/status.h"
#include "fuzz_support.h"
#include "patch/patch_format.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile patch_file("patch"), source_file("source"), target_file("target");

  size_t patch_size = size;
  if (size >= 32) {
    const Lengths n = HeaderLengths(data);
    const uint64_t announced = uint64_t{32} + n.control + n.diff + n.extra;
    if (announced < patch_size) patch_size = static_cast<size_t>(announced);
  }
  const uint8_t* source = data + patch_size;
  const size_t source_size = size - patch_size;
  patch_file.Fill(data, patch_size);
  source_file.Fill(source, source_size);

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
