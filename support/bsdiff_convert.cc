/*
 * Decodes the BSDIFF40 header, unpacks the three bzip2 blocks into memory, then re-encodes the
 * control triples one by one and hands everything to AssemblePatch. The diff and extra bytes pass
 * through unchanged; only the triples change form. Checks run in the order the data is needed:
 * header fields before the pointers built from them, block sizes before the narrowing casts, each
 * triple before it is written. The first failure leaves its reason in `*error` and ends the
 * conversion, and since `*ktdiff` is assigned last, a failed call leaves it as it was.
 */
#include "bsdiff_convert.h"

#include <bzlib.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "patch/patch_format.h"

namespace testing_support {
namespace {

constexpr char kBsdiffMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
// magic (8) + control size (8) + diff size (8) + new size (8)
constexpr size_t kBsdiffHeaderSize = 32;
constexpr size_t kBsdiffTripleSize = 24;  // diff length (8) + extra length (8) + seek (8)

// An 8-byte little-endian sign-magnitude number.
int64_t LoadSignMagnitude(const unsigned char* p) {
  // The sign bit is masked off first, so it never enters the magnitude. The bytes 05 00 00 00 00
  // 00 00 80 give magnitude 5 and then -5; as the magnitude stays below 2^63, negating it cannot
  // overflow.
  uint64_t magnitude = p[7] & 0x7f;
  for (int i = 6; i >= 0; --i) magnitude = (magnitude << 8) | p[i];
  int64_t value = static_cast<int64_t>(magnitude);  // at most 2^63 - 1
  return (p[7] & 0x80) ? -value : value;
}

// Decompresses one complete bzip2 stream.
bool Decompress(const char* data, size_t size, std::string* out, std::string* error) {
  bz_stream stream;
  // Null allocator fields make libbz2 use malloc and free, so they must be zeroed before the init
  // call.
  std::memset(&stream, 0, sizeof(stream));
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
    *error = "BZ2_bzDecompressInit failed";
    return false;
  }
  stream.next_in = const_cast<char*>(data);
  stream.avail_in = static_cast<unsigned int>(size);
  out->clear();
  char chunk[65536];
  int rc;
  // A full chunk may mean that more output is pending although all input is consumed, so the loop
  // goes on. With no input left and room in the chunk, a truncated stream would return BZ_OK
  // forever; the loop ends instead, and the check for BZ_STREAM_END reports it. A zero-length
  // block fails the same way.
  do {
    stream.next_out = chunk;
    stream.avail_out = sizeof(chunk);
    rc = BZ2_bzDecompress(&stream);
    out->append(chunk, sizeof(chunk) - stream.avail_out);
  } while (rc == BZ_OK && (stream.avail_in > 0 || stream.avail_out == 0));
  BZ2_bzDecompressEnd(&stream);
  if (rc != BZ_STREAM_END) {
    *error = "bzip2 block does not decompress (" + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

bool Fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

}  // namespace

bool ConvertBsdiffToKtdiff(const std::string& bsdiff_patch, const std::string& source,
                           std::string* ktdiff, std::string* error) {
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(bsdiff_patch.data());
  if (bsdiff_patch.size() < kBsdiffHeaderSize) return Fail(error, "patch shorter than its header");
  if (std::memcmp(raw, kBsdiffMagic, sizeof(kBsdiffMagic)) != 0) {
    return Fail(error, "magic is not BSDIFF40");
  }
  const int64_t control_size = LoadSignMagnitude(raw + 8);
  const int64_t diff_size = LoadSignMagnitude(raw + 16);
  const int64_t new_size = LoadSignMagnitude(raw + 24);
  const uint64_t body = bsdiff_patch.size() - kBsdiffHeaderSize;
  // Negative sizes are ruled out before the casts to unsigned. Subtracting from `body` avoids a
  // sum that could wrap: with 100 body bytes and a control size of 60, a diff size of 41 exceeds
  // the remaining 40.
  if (control_size < 0 || diff_size < 0 || new_size < 0 ||
      static_cast<uint64_t>(control_size) > body ||
      static_cast<uint64_t>(diff_size) > body - static_cast<uint64_t>(control_size)) {
    return Fail(error, "block sizes do not fit the patch");
  }
  if (new_size > std::numeric_limits<uint32_t>::max()) return Fail(error, "new file too large");
  if (source.size() > std::numeric_limits<uint32_t>::max()) {
    return Fail(error, "old file too large");
  }

  const char* blocks = bsdiff_patch.data() + kBsdiffHeaderSize;
  std::string control, diff, extra;
  if (!Decompress(blocks, control_size, &control, error) ||
      !Decompress(blocks + control_size, diff_size, &diff, error) ||
      !Decompress(blocks + control_size + diff_size, body - control_size - diff_size, &extra,
                  error)) {
    return false;
  }
  if (control.size() % kBsdiffTripleSize != 0) {
    return Fail(error, "control block has a partial triple");
  }
  const uint64_t limit = std::numeric_limits<uint32_t>::max();
  if (diff.size() > limit || extra.size() > limit ||
      control.size() / kBsdiffTripleSize * kControlTripleSize > limit) {
    return Fail(error, "blocks too large for 32-bit lengths");
  }

  // Convert the triples, following the old position so that a triple that the 32-bit format
  // cannot express is refused here with a reason rather than by the applier.
  std::string triples;
  const int64_t old_size = static_cast<int64_t>(source.size());
  int64_t old_pos = 0, diff_used = 0, extra_used = 0, written = 0;
  for (size_t off = 0; off < control.size(); off += kBsdiffTripleSize) {
    const unsigned char* t = reinterpret_cast<const unsigned char*>(control.data()) + off;
    const int64_t add = LoadSignMagnitude(t);
    const int64_t copy = LoadSignMagnitude(t + 8);
    const int64_t seek = LoadSignMagnitude(t + 16);
    const std::string where = "triple " + std::to_string(off / kBsdiffTripleSize) + ": ";
    // These ranges make the casts below lossless and keep the running sums far from 64-bit
    // overflow.
    if (add < 0 || add > static_cast<int64_t>(limit) || copy < 0 ||
        copy > static_cast<int64_t>(limit) || seek < std::numeric_limits<int32_t>::min() ||
        seek > std::numeric_limits<int32_t>::max()) {
      return Fail(error, where + "value does not fit 32 bits");
    }
    // `old_pos` is within 0 to `old_size` here, so the difference is never negative.
    if (add > old_size - old_pos) return Fail(error, where + "diff reaches past the old file");
    if (add > static_cast<int64_t>(diff.size()) - diff_used) {
      return Fail(error, where + "diff block too short");
    }
    if (copy > static_cast<int64_t>(extra.size()) - extra_used) {
      return Fail(error, where + "extra block too short");
    }
    // The seek counts from the end of the diff range: from position 10, add 20 and seek -5 lead to
    // 25. Extra bytes do not move the old position.
    old_pos += add + seek;
    diff_used += add;
    extra_used += copy;
    written += add + copy;
    // Landing exactly on `old_size` is allowed, but the next triple can then only have a diff
    // length of 0. The last triple's seek is checked too, though nothing follows it.
    if (old_pos < 0 || old_pos > old_size) return Fail(error, where + "seeks outside the old file");

    unsigned char out[kControlTripleSize];
    WriteControlTriple({static_cast<uint32_t>(add), static_cast<uint32_t>(copy),
                        static_cast<int32_t>(seek)},
                       out);
    triples.append(reinterpret_cast<const char*>(out), sizeof(out));
  }
  if (written != new_size) return Fail(error, "triples do not produce the new size");

  const uint32_t length = static_cast<uint32_t>(source.size());
  *ktdiff = AssemblePatch(length, ComputeCrc32(source.data(), length),
                          static_cast<uint32_t>(new_size), triples, diff, extra);
  return true;
}

}  // namespace testing_support
