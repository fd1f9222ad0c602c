#include "patch/patch_format.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#define ZSTD_STATIC_LINKING_ONLY  // the magicless frame format, the stable output buffer
#include <zstd.h>
#include <zstd_errors.h>

#include "common/guards.h"
#include "common/io.h"
#include "common/status.h"

namespace {

// read() that retries when a signal interrupts it before any byte arrived.
ssize_t ReadSome(int fd, void* buf, size_t count) {
  ssize_t n;
  do {
    n = ::read(fd, buf, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Gathers the stretches of the target, which stay in place in the patch body (the summed diff
// block, the extra block) until the end, and writes many of them with one writev: a patch of
// many small stretches would otherwise cost a system call each.
class StretchWriter {
 public:
  // `progress` (may be null) is told the bytes written of `total` after each write, which then
  // takes at most about kProgressPending.
  StretchWriter(int fd, ProgressObserver* progress, uint64_t total)
      : fd_(fd), progress_(progress), total_(total),
        max_pending_(progress ? kProgressPending : kMaxPending) {}

  // A stretch longer than a write takes is gathered in pieces.
  int Add(const unsigned char* data, uint32_t count) {
    while (count > 0) {
      const uint32_t piece = count < max_pending_ ? count : static_cast<uint32_t>(max_pending_);
      iov_[used_].iov_base = const_cast<unsigned char*>(data);
      iov_[used_].iov_len = piece;
      ++used_;
      pending_ += piece;
      data += piece;
      count -= piece;
      if (used_ == kMaxStretches || pending_ >= max_pending_) {
        int status = Flush();
        if (status != STATUS_OK) return status;
      }
    }
    return STATUS_OK;
  }

  // Writes what is gathered; a failed write is a write error.
  int Flush() {
    int status = WriteGathered();
    if (status == STATUS_OK && progress_ && written_ > 0) progress_->Advance(written_, total_);
    return status;
  }

 private:
  int WriteGathered() {
    struct iovec* iov = iov_;
    int left = used_;
    written_ += pending_;
    used_ = 0;
    pending_ = 0;
    while (left > 0) {
      ssize_t n = ::writev(fd_, iov, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return STATUS_WRITE_ERROR;
      size_t done = static_cast<size_t>(n);
      while (left > 0 && done >= iov->iov_len) {
        done -= iov->iov_len;
        ++iov;
        --left;
      }
      if (left > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + done;
        iov->iov_len -= done;
      }
    }
    return STATUS_OK;
  }

  static constexpr int kMaxStretches = 1024;  // IOV_MAX on Linux
  static constexpr size_t kMaxPending = size_t{8} << 20;
  static constexpr size_t kProgressPending = size_t{1} << 20;
  int fd_;
  ProgressObserver* progress_;
  uint64_t total_;
  size_t max_pending_;
  uint64_t written_ = 0;
  struct iovec iov_[kMaxStretches];
  int used_ = 0;
  size_t pending_ = 0;
};

// dst[i] += src[i] (mod 256) for i < count. Whole blocks of a fixed size let the compiler use
// vector instructions at the default optimisation level.
void AddBytes(unsigned char* __restrict__ dst, const unsigned char* __restrict__ src,
              size_t count) {
  constexpr size_t kBlock = 32;
  for (; count >= kBlock; count -= kBlock, dst += kBlock, src += kBlock) {
    for (size_t k = 0; k < kBlock; ++k) dst[k] = static_cast<unsigned char>(dst[k] + src[k]);
  }
  for (size_t k = 0; k < count; ++k) dst[k] = static_cast<unsigned char>(dst[k] + src[k]);
}

// A buffer for the whole file to be patched, freed with free(). A large one starts on a 2 MiB
// boundary and asks for huge pages: filling it then takes a page fault per 2 MiB instead of one
// per 4 KiB, which for a file of tens of MB costs more than reading it. (Where the kernel has no
// huge pages the advice is refused, and the buffer works as any other.)
unsigned char* AllocateSource(size_t length) {
  constexpr size_t kHugePage = size_t{2} << 20;
  if (length >= kHugePage && length <= SIZE_MAX - kHugePage) {
    // aligned_alloc wants a whole number of the alignment.
    const size_t size = (length + kHugePage - 1) / kHugePage * kHugePage;
    if (void* p = std::aligned_alloc(kHugePage, size)) {
      ::madvise(p, size, MADV_HUGEPAGE);
      return static_cast<unsigned char*>(p);
    }
  }
  // malloc(0) may give null; an empty source still gets a buffer of its own.
  return static_cast<unsigned char*>(std::malloc(length > 0 ? length : 1));
}

}  // namespace

unsigned char* AllocatePatchBuffer(size_t length) { return AllocateSource(length); }

// The patch file, field by field (numbers unsigned 32-bit big-endian unless said otherwise):
//
//   offset                   size             field
//   0                        8                tag "KTDIFF10", no NUL
//   8                        4                source_length   size of the file to be patched
//   12                       4                source_crc      ComputeCrc32 of the whole source
//   16                       4                target_length   carried along, any value accepted
//   20                       4                control_length  size of the control block
//   24                       4                diff_length     size of the diff block
//   28                       4                extra_length    size of the extra block
//   32                       control_length   control block: triples of 12 bytes
//   32 + control             diff_length      diff block: added byte by byte to source bytes
//   32 + control + diff      extra_length     extra block: copied to the target unchanged
//
// The file ends right after the extra block. A control triple:
//
//   offset  size  field
//   0       4     add_length    target bytes formed as diff byte + source byte
//   4       4     copy_length   target bytes copied from the extra block
//   8       4     seek_offset   signed (two's complement) move of the source position
//
// Sums of lengths are formed in 64 bits, so no header value can wrap a check around.
int ParseDiffHeader(const unsigned char raw[kDiffHeaderSize], DiffHeader* header) {
  std::memcpy(header->tag, raw, kDiffTagSize);
  header->source_length = LoadBe32(raw + 8);
  header->source_crc = LoadBe32(raw + 12);
  header->target_length = LoadBe32(raw + 16);
  header->control_length = LoadBe32(raw + 20);
  header->diff_length = LoadBe32(raw + 24);
  header->extra_length = LoadBe32(raw + 28);
  if (std::memcmp(header->tag, kDiffTag, kDiffTagSize) != 0) return STATUS_BAD_DATA;
  // Bytes after the last whole triple would never be used: such a patch is malformed.
  if (header->control_length % kControlTripleSize != 0) return STATUS_BAD_DATA;
  return STATUS_OK;
}

int ReadDiffHeader(int patch_fd, DiffHeader* header) {
  unsigned char raw[kDiffHeaderSize];
  ssize_t n = ReadSome(patch_fd, raw, kDiffHeaderSize);
  if (n != kDiffHeaderSize) return STATUS_READ_ERROR;
  struct stat st;
  if (::fstat(patch_fd, &st) != 0) return STATUS_READ_ERROR;
  int status = ParseDiffHeader(raw, header);
  if (status != STATUS_OK) return status;
  uint64_t expected = uint64_t{kDiffHeaderSize} + header->control_length + header->diff_length +
                      header->extra_length;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != expected) return STATUS_BAD_DATA;
  return STATUS_OK;
}

int LoadSourceFile(const DiffHeader& header, int source_fd, unsigned char** source_buffer) {
  struct stat st;
  if (::fstat(source_fd, &st) != 0) return STATUS_READ_ERROR;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != header.source_length) {
    return STATUS_BAD_DATA;
  }
  unsigned char* buffer = AllocateSource(header.source_length);
  *source_buffer = buffer;
  if (!buffer) return STATUS_NO_MEMORY;
  return LoadSourceInto(header, source_fd, buffer);
}

int LoadSourceInto(const DiffHeader& header, int source_fd, unsigned char* buffer) {
  struct stat st;
  if (::fstat(source_fd, &st) != 0) return STATUS_READ_ERROR;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != header.source_length) {
    return STATUS_BAD_DATA;
  }
  const uint32_t length = header.source_length;

  // Read into place a piece at a time, each piece summed while it is still in the cache: one
  // pass over the memory instead of a read and then a checksum of the whole.
  uint32_t crc = 0;
  uint32_t done = 0;
  while (done < length) {
    const uint32_t want = length - done < kSourceLoadChunk ? length - done : kSourceLoadChunk;
    ssize_t n = ReadFull(source_fd, buffer + done, want);
    if (n < 0) return STATUS_READ_ERROR;
    if (static_cast<uint32_t>(n) != want) return STATUS_BAD_DATA;  // the file ended early
    crc = UpdateCrc32(crc, buffer + done, want);
    done += want;
  }
  if (crc != header.source_crc) return STATUS_CHECKSUM_MISMATCH;
  return STATUS_OK;
}

int CheckSourceFile(const DiffHeader& header, int source_fd) {
  struct stat st;
  if (::fstat(source_fd, &st) != 0) return STATUS_READ_ERROR;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != header.source_length) {
    return STATUS_BAD_DATA;
  }
  constexpr size_t kChunk = kSourceReadChunk;
  MallocBuffer<unsigned char> buffer(static_cast<unsigned char*>(std::malloc(kChunk)));
  if (!buffer) return STATUS_NO_MEMORY;
  uint32_t crc = 0;
  uint64_t done = 0;
  while (done < header.source_length) {
    uint64_t want = header.source_length - done < kChunk ? header.source_length - done : kChunk;
    ssize_t n = ReadSome(source_fd, buffer.get(), static_cast<size_t>(want));
    if (n < 0) return STATUS_READ_ERROR;
    if (n == 0) return STATUS_BAD_DATA;
    crc = UpdateCrc32(crc, buffer.get(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  if (crc != header.source_crc) return STATUS_CHECKSUM_MISMATCH;
  return STATUS_OK;
}

int ApplyDiff(const DiffHeader& header, int patch_fd, const unsigned char* source, int out_fd) {
  // A header that did not come through ReadDiffHeader gets the same structural check.
  if (header.control_length % kControlTripleSize != 0) return STATUS_BAD_DATA;
  const uint64_t body_length =
      uint64_t{header.control_length} + header.diff_length + header.extra_length;
  if (body_length > SIZE_MAX) return STATUS_NO_MEMORY;
  const size_t body_size = body_length > 0 ? static_cast<size_t>(body_length) : 1;
  MallocBuffer<unsigned char> body(static_cast<unsigned char*>(std::malloc(body_size)));
  if (!body) return STATUS_NO_MEMORY;

  uint64_t have = 0;
  while (have < body_length) {
    uint64_t want = body_length - have;
    if (want > SSIZE_MAX) want = SSIZE_MAX;
    ssize_t n = ReadSome(patch_fd, body.get() + have, static_cast<size_t>(want));
    if (n < 0) return STATUS_READ_ERROR;
    if (n == 0) return STATUS_BAD_DATA;
    have += static_cast<uint64_t>(n);
  }

  return ApplyDiffBody(header, body.get(), source, out_fd);
}

namespace {

// The target of a KTDIFX10 patch, passed through `buffer` (`size` bytes, at least 5), in which
// its code is rewritten back, and written out a buffer at a time: the target is never held whole.
class DecodingWriter {
 public:
  DecodingWriter(int fd, ProgressObserver* progress, uint64_t total, const PatchCode& code,
                 unsigned char* buffer, size_t size)
      : fd_(fd), progress_(progress), total_(total), stream_(code.target, code.fields),
        buffer_(buffer), size_(size) {}
  int Add(const unsigned char* data, uint32_t count) {
    while (count > 0) {
      const size_t n = count < size_ - used_ ? count : size_ - used_;
      std::memcpy(buffer_ + used_, data, n);
      used_ += n;
      data += n;
      count -= static_cast<uint32_t>(n);
      if (used_ == size_) {
        int status = Drain();
        if (status != STATUS_OK) return status;
      }
    }
    return STATUS_OK;
  }
  // Everything given so far is written; at the end of the target, every byte is final.
  int Flush() { return Drain(); }

 private:
  // Rewrites what the buffer holds, writes what is final and keeps the rest (a field that may
  // reach past the buffer's end) at the buffer's start.
  int Drain() {
    const uint64_t settled = stream_.Decode(buffer_, start_, used_);
    const size_t ready = static_cast<size_t>(settled - start_);
    if (ready > 0 && !WriteAll(fd_, buffer_, ready)) return STATUS_WRITE_ERROR;
    std::memmove(buffer_, buffer_ + ready, used_ - ready);
    used_ -= ready;
    start_ = settled;
    if (progress_ && ready > 0) progress_->Advance(start_, total_);
    return STATUS_OK;
  }

  int fd_;
  ProgressObserver* progress_;
  uint64_t total_;
  X86CodeStream stream_;
  unsigned char* buffer_;
  size_t size_;
  size_t used_ = 0;
  uint64_t start_ = 0;  // the target offset of buffer_[0]
};

// The buffer a KTDIFX10 target passes through.
constexpr size_t kRewriteChunk = size_t{1} << 20;

// Makes every check of ApplyTriples on the control block alone, without applying anything:
// STATUS_BAD_DATA for a triple that ApplyTriples would refuse; *length is the target's length.
int CheckTriples(const DiffHeader& header, const unsigned char* control, uint64_t* length) {
  if (header.control_length % kControlTripleSize != 0) return STATUS_BAD_DATA;
  const uint32_t source_length = header.source_length;
  uint32_t diff_pos = 0, extra_pos = 0, source_pos = 0;
  *length = 0;
  for (uint32_t at = 0; header.control_length - at >= kControlTripleSize;
       at += kControlTripleSize) {
    const uint32_t add_length = LoadBe32(control + at);
    const uint32_t copy_length = LoadBe32(control + at + 4);
    const int32_t seek_offset = static_cast<int32_t>(LoadBe32(control + at + 8));
    if (add_length > source_length - source_pos) return STATUS_BAD_DATA;
    if (add_length > header.diff_length - diff_pos) return STATUS_BAD_DATA;
    source_pos += add_length;
    diff_pos += add_length;
    if (copy_length > header.extra_length - extra_pos) return STATUS_BAD_DATA;
    extra_pos += copy_length;
    const int64_t next = int64_t{source_pos} + seek_offset;
    if (next < 0 || next > int64_t{source_length}) return STATUS_BAD_DATA;
    source_pos = static_cast<uint32_t>(next);
    *length += uint64_t{add_length} + copy_length;
  }
  return STATUS_OK;
}

// Applies the triples of `body` to `source`, handing each stretch of the target to `out` (a
// StretchWriter, a BufferWriter or a DecodingWriter).
// `control` holds header.control_length bytes of 12-byte triples; `diff` the diff block, followed
// by the extra block.
template <class Writer>
int ApplyTriples(const DiffHeader& header, const unsigned char* control, unsigned char* diff,
                 const unsigned char* source, Writer& out) {
  if (header.control_length % kControlTripleSize != 0) return STATUS_BAD_DATA;
  const unsigned char* extra = diff + header.diff_length;
  const uint32_t source_length = header.source_length;
  uint32_t control_pos = 0, diff_pos = 0, extra_pos = 0, source_pos = 0;
  // A malformed triple ends the work; what came before it is written all the same.
  auto fail = [&out](int status) {
    int flushed = out.Flush();
    return flushed != STATUS_OK ? flushed : status;
  };

  // Every check compares a length with what remains (end - position, never negative), so no
  // position + length sum is formed before it is known to be in range.
  while (header.control_length - control_pos >= kControlTripleSize) {
    const uint32_t add_length = LoadBe32(control + control_pos);
    const uint32_t copy_length = LoadBe32(control + control_pos + 4);
    const int32_t seek_offset = static_cast<int32_t>(LoadBe32(control + control_pos + 8));
    control_pos += kControlTripleSize;

    if (add_length > source_length - source_pos) return fail(STATUS_BAD_DATA);
    if (add_length > header.diff_length - diff_pos) return fail(STATUS_BAD_DATA);
    // The sums are formed in place in the diff block, which is used only once.
    AddBytes(diff + diff_pos, source + source_pos, add_length);
    int status = out.Add(diff + diff_pos, add_length);
    if (status != STATUS_OK) return status;
    source_pos += add_length;
    diff_pos += add_length;

    if (copy_length > header.extra_length - extra_pos) return fail(STATUS_BAD_DATA);
    status = out.Add(extra + extra_pos, copy_length);
    if (status != STATUS_OK) return status;
    extra_pos += copy_length;

    const int64_t next = int64_t{source_pos} + seek_offset;
    if (next < 0 || next > int64_t{source_length}) return fail(STATUS_BAD_DATA);
    source_pos = static_cast<uint32_t>(next);
  }
  return out.Flush();
}

// Reads a code table's ranges (`count` of them, at `raw`) into `ranges`.
void ReadRanges(const unsigned char* raw, uint32_t count, CodeRanges* ranges) {
  ranges->count = count;
  for (uint32_t k = 0; k < count; ++k) {
    const unsigned char* r = raw + k * kCodeRangeSize;
    ranges->range[k] = {LoadBe32(r), LoadBe32(r + 4), LoadBe32(r + 8)};
  }
}

unsigned char* WriteRanges(const CodeRanges& ranges, unsigned char* out) {
  for (uint32_t k = 0; k < ranges.count; ++k, out += kCodeRangeSize) {
    StoreBe32(out, ranges.range[k].offset);
    StoreBe32(out + 4, ranges.range[k].length);
    StoreBe32(out + 8, ranges.range[k].address);
  }
  return out;
}

}  // namespace

int ApplyDiffBody(const DiffHeader& header, unsigned char* body, const unsigned char* source,
                  int out_fd, ProgressObserver* progress) {
  StretchWriter out(out_fd, progress, header.target_length);
  return ApplyTriples(header, body, body + header.control_length, source, out);
}

namespace {

// Applies a KTDIFC body: its control block expanded into 12-byte triples, then as KTDIFF10.
int ApplyCompactBody(const DiffHeader& header, unsigned char* body, const unsigned char* source,
                     int out_fd, ProgressObserver* progress) {
  unsigned char* triples = nullptr;
  uint32_t fixed_length = 0;
  int status = ExpandCompactControl(body, header.control_length, &triples, &fixed_length);
  MallocBuffer<unsigned char> owner(triples);
  if (status != STATUS_OK) return status;
  DiffHeader fixed = header;
  fixed.control_length = fixed_length;
  StretchWriter out(out_fd, progress, header.target_length);
  return ApplyTriples(fixed, triples, body + header.control_length, source, out);
}

// The compact header's numbers, in their order after the tag and the CRC's place.
int ParseCompactPrefix(const unsigned char* raw, size_t size, DiffHeader* header,
                       PatchCode* code) {
  size_t pos = kCompactTagSize;
  uint64_t source_length, change, control_length, extra_length;
  int status = GetVarint(raw, size, &pos, 32, &source_length);
  if (status != STATUS_OK) return status;
  if (size - pos < 4) return STATUS_READ_ERROR;
  const uint32_t crc = LoadBe32(raw + pos);
  pos += 4;
  if ((status = GetVarint(raw, size, &pos, 33, &change)) != STATUS_OK ||
      (status = GetVarint(raw, size, &pos, 32, &control_length)) != STATUS_OK ||
      (status = GetVarint(raw, size, &pos, 32, &extra_length)) != STATUS_OK) {
    return status;
  }
  const int64_t target_length = static_cast<int64_t>(source_length) + ZigzagDecode(change);
  if (target_length < 0 || target_length > int64_t{UINT32_MAX}) return STATUS_BAD_DATA;
  if (extra_length > static_cast<uint64_t>(target_length)) return STATUS_BAD_DATA;
  std::memset(header->tag, 0, kDiffTagSize);
  std::memcpy(header->tag, kCompactDiffTag, kCompactTagSize);
  header->source_length = static_cast<uint32_t>(source_length);
  header->source_crc = crc;
  header->target_length = static_cast<uint32_t>(target_length);
  header->control_length = static_cast<uint32_t>(control_length);
  header->extra_length = static_cast<uint32_t>(extra_length);
  header->diff_length = static_cast<uint32_t>(target_length) - header->extra_length;
  code->compact_prefix = static_cast<uint32_t>(pos);
  return STATUS_OK;
}

// The KTDIFZ header's numbers.
int ParseZstdDiffPrefix(const unsigned char* raw, size_t size, DiffHeader* header,
                        PatchCode* code) {
  size_t pos = kZstdDiffTagSize;
  uint64_t source_length, change;
  int status = GetVarint(raw, size, &pos, 32, &source_length);
  if (status != STATUS_OK) return status;
  if (size - pos < 4) return STATUS_READ_ERROR;
  const uint32_t source_crc = LoadBe32(raw + pos);
  pos += 4;
  if ((status = GetVarint(raw, size, &pos, 33, &change)) != STATUS_OK) return status;
  if (size - pos < 4) return STATUS_READ_ERROR;
  const uint32_t target_crc = LoadBe32(raw + pos);
  pos += 4;
  const int64_t target_length = static_cast<int64_t>(source_length) + ZigzagDecode(change);
  // The target is built in memory, as that of KTDIFX10 is.
  if (target_length < 0 || target_length >= int64_t{kMaxRewrittenTarget}) return STATUS_BAD_DATA;
  std::memset(header->tag, 0, kDiffTagSize);
  std::memcpy(header->tag, kZstdDiffTag, kZstdDiffTagSize);
  header->source_length = static_cast<uint32_t>(source_length);
  header->source_crc = source_crc;
  header->target_length = static_cast<uint32_t>(target_length);
  // The frame is the rest of the patch: its length is set from the patch's (SetZstdDiffLength).
  header->control_length = 0;
  header->diff_length = 0;
  header->extra_length = 0;
  code->zstd_prefix = static_cast<uint32_t>(pos);
  code->target_crc = target_crc;
  return STATUS_OK;
}

struct ZstdDCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Applies a KTDIFZ frame (`header.control_length` bytes at `frame`): decodes the whole target
// into a buffer of its own, checks it, and only then writes it.
int ApplyZstdBody(const DiffHeader& header, const PatchCode& code, const unsigned char* frame,
                  const unsigned char* source, int out_fd, ProgressObserver* progress) {
  std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree> context(ZSTD_createDCtx());
  if (!context) return STATUS_NO_MEMORY;
  ZSTD_DCtx* dctx = context.get();
  // No frame can ask for more than zstd's largest window.
  const int window_log = std::min(ZstdDiffWindowLog(header.source_length, header.target_length),
                                  static_cast<int>(ZSTD_WINDOWLOG_MAX));
  static const unsigned char kNothing[1] = {0};
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_format, ZSTD_f_zstd1_magicless)) ||
      ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, window_log)) ||
      ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, source != nullptr ? source : kNothing,
                                       header.source_length))) {
    return STATUS_BAD_DATA;
  }
  if (header.target_length >= kMaxRewrittenTarget) return STATUS_BAD_DATA;
  const size_t length = header.target_length;
  MallocBuffer<unsigned char> target(AllocatePatchBuffer(length > 0 ? length : 1));
  if (!target) return STATUS_NO_MEMORY;
  ZSTD_inBuffer in = {frame != nullptr ? frame : kNothing, header.control_length, 0};
  ZSTD_outBuffer out = {target.get(), length, 0};
  for (;;) {
    const size_t in_before = in.pos, out_before = out.pos;
    const size_t rc = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(rc)) {
      return ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation ? STATUS_NO_MEMORY
                                                                     : STATUS_BAD_DATA;
    }
    if (rc == 0) break;  // the frame is decoded
    // A frame cut short, or one that makes more than target_length bytes.
    if (in.pos == in_before && out.pos == out_before) return STATUS_BAD_DATA;
  }
  // The frame must be the whole body and make exactly the target, whose CRC the header gives.
  if (in.pos != in.size || out.pos != length) return STATUS_BAD_DATA;
  if (ComputeCrc32(target.get(), static_cast<uint32_t>(length)) != code.target_crc) {
    return STATUS_BAD_DATA;
  }
  StretchWriter writer(out_fd, progress, length);
  int status = writer.Add(target.get(), static_cast<uint32_t>(length));
  return status == STATUS_OK ? writer.Flush() : status;
}

}  // namespace

int ZstdDiffWindowLog(uint64_t source_length, uint64_t target_length) {
  const uint64_t both = source_length + target_length;
  int log = kZstdDiffWindowLogMin;
  while (log < 63 && (uint64_t{1} << log) < both) ++log;
  return log;
}

bool IsZstdDiffTag(const unsigned char* raw, size_t size) {
  return size >= kZstdDiffTagSize && std::memcmp(raw, kZstdDiffTag, kZstdDiffTagSize) == 0;
}

int SetZstdDiffLength(uint64_t patch_size, const PatchCode& code, DiffHeader* header) {
  if (patch_size < code.zstd_prefix || patch_size - code.zstd_prefix > kMaxPatchBodySize ||
      patch_size - code.zstd_prefix > UINT32_MAX) {
    return STATUS_BAD_DATA;
  }
  header->control_length = static_cast<uint32_t>(patch_size - code.zstd_prefix);
  return STATUS_OK;
}

size_t WriteZstdDiffPrefix(uint32_t source_length, uint32_t source_crc, uint32_t target_length,
                           uint32_t target_crc, unsigned char* out) {
  unsigned char* p = out;
  std::memcpy(p, kZstdDiffTag, kZstdDiffTagSize);
  p = PutVarint(source_length, p + kZstdDiffTagSize);
  StoreBe32(p, source_crc);
  // 33 bits at most: written as a varint of up to 5 bytes.
  uint64_t v = ZigzagEncode(int64_t{target_length} - int64_t{source_length});
  p += 4;
  while (v >= 0x80) {
    *p++ = static_cast<unsigned char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<unsigned char>(v);
  StoreBe32(p, target_crc);
  return static_cast<size_t>(p + 4 - out);
}

bool IsCompactDiffTag(const unsigned char* raw, size_t size) {
  return size >= kCompactTagSize && std::memcmp(raw, kCompactDiffTag, kCompactTagSize) == 0;
}

unsigned char* PutVarint(uint32_t value, unsigned char* out) {
  while (value >= 0x80) {
    *out++ = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<unsigned char>(value);
  return out;
}

int GetVarint(const unsigned char* data, size_t size, size_t* pos, int value_bits,
              uint64_t* value) {
  uint64_t v = 0;
  for (int k = 0; k < kMaxVarintSize; ++k) {
    if (*pos >= size) return STATUS_READ_ERROR;
    const unsigned char byte = data[(*pos)++];
    v |= uint64_t{byte & 0x7Fu} << (7 * k);
    if ((byte & 0x80) == 0) {
      if (v >> value_bits != 0) return STATUS_BAD_DATA;
      *value = v;
      return STATUS_OK;
    }
  }
  return STATUS_BAD_DATA;
}

int ExpandCompactControl(const unsigned char* control, uint32_t length, unsigned char** triples,
                         uint32_t* fixed_length) {
  *triples = nullptr;
  *fixed_length = 0;
  // A triple takes at least 3 bytes: at most 4 x `length` bytes expanded.
  const size_t room = (size_t{length} / 3) * kControlTripleSize;
  unsigned char* out = static_cast<unsigned char*>(std::malloc(room > 0 ? room : 1));
  *triples = out;
  if (out == nullptr) return STATUS_NO_MEMORY;
  size_t pos = 0;
  size_t used = 0;
  while (pos < length) {
    uint64_t add, copy, seek;
    // The expanded block's length must fit a header's 32 bits, as a KTDIFF10 one does.
    if (used > UINT32_MAX - kControlTripleSize) return STATUS_BAD_DATA;
    if (GetVarint(control, length, &pos, 32, &add) != STATUS_OK ||
        GetVarint(control, length, &pos, 32, &copy) != STATUS_OK ||
        GetVarint(control, length, &pos, 32, &seek) != STATUS_OK) {
      return STATUS_BAD_DATA;
    }
    WriteControlTriple({static_cast<uint32_t>(add), static_cast<uint32_t>(copy),
                        static_cast<int32_t>(ZigzagDecode(seek))},
                       out + used);
    used += kControlTripleSize;
  }
  *fixed_length = static_cast<uint32_t>(used);
  return STATUS_OK;
}

size_t WriteCompactPrefix(const DiffHeader& header, unsigned char* out) {
  unsigned char* p = out;
  std::memcpy(p, kCompactDiffTag, kCompactTagSize);
  p = PutVarint(header.source_length, p + kCompactTagSize);
  StoreBe32(p, header.source_crc);
  const uint64_t change =
      ZigzagEncode(int64_t{header.target_length} - int64_t{header.source_length});
  // 33 bits at most: written as a varint of up to 5 bytes.
  uint64_t v = change;
  p += 4;
  while (v >= 0x80) {
    *p++ = static_cast<unsigned char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<unsigned char>(v);
  p = PutVarint(header.control_length, p);
  p = PutVarint(header.extra_length, p);
  return static_cast<size_t>(p - out);
}

size_t PatchFixedPrefixSize(const PatchCode& code) {
  if (code.compact_prefix != 0) return code.compact_prefix;
  if (code.zstd_prefix != 0) return code.zstd_prefix;
  if (code.fields == 0) return kDiffHeaderSize;
  return kDiffHeaderSize + kCodeTableHeadSize +
         size_t{code.source.count + code.target.count} * kCodeRangeSize +
         ((code.fields & kX86MappedSource) ? kAddressMapHeadSize : 0);
}

size_t PatchPrefixSize(const PatchCode& code) {
  return PatchFixedPrefixSize(code) + code.map_length;
}

int ReadAddressMap(const PatchCode& code, const unsigned char* entries,
                   std::vector<X86AddressShift>* map) {
  map->clear();
  if ((code.fields & kX86MappedSource) == 0) return STATUS_OK;
  if (code.map_length % kAddressShiftSize != 0 || code.map_length > kMaxAddressMapLength) {
    return STATUS_BAD_DATA;
  }
  map->reserve(code.map_length / kAddressShiftSize);
  uint64_t from = 0;
  for (uint32_t at = 0; at < code.map_length; at += kAddressShiftSize) {
    const uint32_t step = LoadBe32(entries + at);
    if (at != 0 && step == 0) return STATUS_BAD_DATA;
    from += step;
    if (from > UINT32_MAX) return STATUS_BAD_DATA;
    map->push_back({static_cast<uint32_t>(from), LoadBe32(entries + at + 4)});
  }
  return STATUS_OK;
}

void WriteAddressMap(const std::vector<X86AddressShift>& map, unsigned char* out) {
  uint32_t from = 0;
  for (const X86AddressShift& shift : map) {
    StoreBe32(out, shift.from - from);
    StoreBe32(out + 4, shift.delta);
    from = shift.from;
    out += kAddressShiftSize;
  }
}

int RewritePatchSource(const PatchCode& code, const unsigned char* map_entries,
                       unsigned char* source, uint32_t source_length) {
  if ((code.fields & kX86MappedSource) == 0) {
    EncodeX86Code(source, code.source, code.fields);
    return STATUS_OK;
  }
  std::vector<X86AddressShift> map;
  int status = ReadAddressMap(code, map_entries, &map);
  if (status != STATUS_OK) return status;
  EncodeX86CodeMapped(source, code.source, code.fields, {map.data(), map.size()});
  MapX86Tables(source, source_length, {map.data(), map.size()});
  return STATUS_OK;
}

bool IsExecutableDiffTag(const unsigned char* tag) {
  return std::memcmp(tag, kExecutableDiffTag, kDiffTagSize) == 0;
}

int ParsePatchPrefix(const unsigned char* raw, size_t size, DiffHeader* header,
                     PatchCode* code) {
  *code = PatchCode();
  if (IsCompactDiffTag(raw, size)) return ParseCompactPrefix(raw, size, header, code);
  if (IsZstdDiffTag(raw, size)) return ParseZstdDiffPrefix(raw, size, header, code);
  if (size < kDiffHeaderSize) return STATUS_READ_ERROR;
  if (!IsExecutableDiffTag(raw)) return ParseDiffHeader(raw, header);
  // The numbers are those of KTDIFF10; only the tag differs.
  unsigned char plain[kDiffHeaderSize];
  std::memcpy(plain, kDiffTag, kDiffTagSize);
  std::memcpy(plain + kDiffTagSize, raw + kDiffTagSize, kDiffHeaderSize - kDiffTagSize);
  int status = ParseDiffHeader(plain, header);
  if (status != STATUS_OK) return status;
  std::memcpy(header->tag, kExecutableDiffTag, kDiffTagSize);
  if (size < kDiffHeaderSize + kCodeTableHeadSize) return STATUS_READ_ERROR;
  const unsigned char* table = raw + kDiffHeaderSize;
  const uint32_t fields = LoadBe32(table);
  const uint32_t source_count = LoadBe32(table + 4);
  const uint32_t target_count = LoadBe32(table + 8);
  if (fields == 0 || (fields & ~kX86KnownBits) != 0) return STATUS_BAD_DATA;
  if (source_count > kMaxCodeRanges || target_count > kMaxCodeRanges) return STATUS_BAD_DATA;
  if (size < kDiffHeaderSize + kCodeTableHeadSize +
                 size_t{source_count + target_count} * kCodeRangeSize) {
    return STATUS_READ_ERROR;
  }
  if (header->target_length >= kMaxRewrittenTarget) return STATUS_BAD_DATA;
  code->fields = fields;
  ReadRanges(table + kCodeTableHeadSize, source_count, &code->source);
  ReadRanges(table + kCodeTableHeadSize + source_count * kCodeRangeSize, target_count,
             &code->target);
  if (!CodeRangesFit(code->source, header->source_length) ||
      !CodeRangesFit(code->target, header->target_length)) {
    *code = PatchCode();
    return STATUS_BAD_DATA;
  }
  if (fields & kX86MappedSource) {
    const size_t at = PatchFixedPrefixSize(*code) - kAddressMapHeadSize;
    if (size < at + kAddressMapHeadSize) {
      *code = PatchCode();
      return STATUS_READ_ERROR;
    }
    const uint32_t map_length = LoadBe32(raw + at);
    if (map_length % kAddressShiftSize != 0 || map_length > kMaxAddressMapLength) {
      *code = PatchCode();
      return STATUS_BAD_DATA;
    }
    code->map_length = map_length;
  }
  return STATUS_OK;
}

int ReadPatchHeader(int patch_fd, DiffHeader* header, PatchCode* code) {
  unsigned char raw[kMaxPatchPrefix];
  ssize_t n = ReadFull(patch_fd, raw, kDiffHeaderSize);
  if (n < 0) return STATUS_READ_ERROR;
  // A compact patch may be shorter than a KTDIFF10 header.
  const bool compact = IsVarintDiffTag(raw, static_cast<size_t>(n));
  if (n != kDiffHeaderSize && !compact) return STATUS_READ_ERROR;
  size_t have = static_cast<size_t>(n);
  if (IsExecutableDiffTag(raw)) {
    // The table's length is known once its counts are read; a short file reads short.
    ssize_t more = ReadFull(patch_fd, raw + have, kCodeTableHeadSize);
    if (more < 0) return STATUS_READ_ERROR;
    have += static_cast<size_t>(more);
    if (have == kDiffHeaderSize + kCodeTableHeadSize) {
      const uint32_t source_count = LoadBe32(raw + kDiffHeaderSize + 4);
      const uint32_t target_count = LoadBe32(raw + kDiffHeaderSize + 8);
      if (source_count <= kMaxCodeRanges && target_count <= kMaxCodeRanges) {
        const bool mapped = (LoadBe32(raw + kDiffHeaderSize) & kX86MappedSource) != 0;
        const size_t want = size_t{source_count + target_count} * kCodeRangeSize +
                            (mapped ? kAddressMapHeadSize : 0);
        more = ReadFull(patch_fd, raw + have, want);
        if (more < 0) return STATUS_READ_ERROR;
        have += static_cast<size_t>(more);
      }
    }
  }
  struct stat st;
  if (::fstat(patch_fd, &st) != 0) return STATUS_READ_ERROR;
  int status = ParsePatchPrefix(raw, have, header, code);
  if (status == STATUS_OK && code->zstd_prefix != 0 && st.st_size >= 0) {
    status = SetZstdDiffLength(static_cast<uint64_t>(st.st_size), *code, header);
  }
  if (status != STATUS_OK) return status;
  uint64_t expected = uint64_t{PatchPrefixSize(*code)} + header->control_length +
                      header->diff_length + header->extra_length;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != expected) return STATUS_BAD_DATA;
  // The body of a compact patch (KTDIFC, KTDIFZ) begins within the bytes read; an address map's
  // entries are part of the prefix, after the bytes read.
  if (compact && ::lseek(patch_fd, static_cast<off_t>(PatchFixedPrefixSize(*code)), SEEK_SET) < 0) {
    return STATUS_READ_ERROR;
  }
  if (code->map_length != 0 &&
      ::lseek(patch_fd, static_cast<off_t>(PatchPrefixSize(*code)), SEEK_SET) < 0) {
    return STATUS_READ_ERROR;
  }
  return STATUS_OK;
}

int ApplyPatchBody(const DiffHeader& header, const PatchCode& code, unsigned char* body,
                   unsigned char* source, int out_fd, ProgressObserver* progress,
                   SourceUse use, const unsigned char* map_entries) {
  if (code.compact_prefix != 0) return ApplyCompactBody(header, body, source, out_fd, progress);
  if (code.zstd_prefix != 0) return ApplyZstdBody(header, code, body, source, out_fd, progress);
  if (code.fields == 0) return ApplyDiffBody(header, body, source, out_fd, progress);
  if (header.target_length >= kMaxRewrittenTarget ||
      !CodeRangesFit(code.source, header.source_length) ||
      !CodeRangesFit(code.target, header.target_length)) {
    return STATUS_BAD_DATA;
  }
  // Every triple is checked before the first byte is written, and they must make exactly
  // target_length bytes: a patch refused here leaves nothing written. The target then passes
  // through a buffer of its own, rewritten back on the way out.
  uint64_t length = 0;
  int status = CheckTriples(header, body, &length);
  if (status != STATUS_OK) return status;
  if (length != header.target_length) return STATUS_BAD_DATA;
  const size_t chunk = length < kRewriteChunk ? static_cast<size_t>(length) + 5 : kRewriteChunk;
  MallocBuffer<unsigned char> buffer(static_cast<unsigned char*>(std::malloc(chunk)));
  if (!buffer) return STATUS_NO_MEMORY;
  const bool mapped = (code.fields & kX86MappedSource) != 0;
  if (mapped && use != SourceUse::kRewritten && map_entries == nullptr) return STATUS_BAD_DATA;
  // A source rewritten through a map cannot be rewritten back: it is kept aside.
  std::vector<unsigned char> kept;
  if (mapped && use == SourceUse::kRestore) kept.assign(source, source + header.source_length);
  if (use != SourceUse::kRewritten) {
    status = RewritePatchSource(code, map_entries, source, header.source_length);
    if (status != STATUS_OK) return status;
  }
  DecodingWriter out(out_fd, progress, length, code, buffer.get(), chunk);
  status = ApplyTriples(header, body, body + header.control_length, source, out);
  // The source buffer is the caller's: it gets back what it held, unless the caller is done
  // with it.
  if (use == SourceUse::kRestore && !mapped) DecodeX86Code(source, code.source, code.fields);
  if (use == SourceUse::kRestore && mapped && !kept.empty()) {
    std::memcpy(source, kept.data(), kept.size());
  }
  return status;
}

void WriteExecutablePrefix(const DiffHeader& header, const PatchCode& code, unsigned char* out) {
  WriteDiffHeader(header, out);
  std::memcpy(out, kExecutableDiffTag, kDiffTagSize);
  StoreBe32(out + kDiffHeaderSize, code.fields);
  StoreBe32(out + kDiffHeaderSize + 4, code.source.count);
  StoreBe32(out + kDiffHeaderSize + 8, code.target.count);
  unsigned char* ranges = out + kDiffHeaderSize + kCodeTableHeadSize;
  unsigned char* end = WriteRanges(code.target, WriteRanges(code.source, ranges));
  if (code.fields & kX86MappedSource) StoreBe32(end, code.map_length);
}

void WriteDiffHeader(const DiffHeader& header, unsigned char out[kDiffHeaderSize]) {
  std::memcpy(out, kDiffTag, kDiffTagSize);
  StoreBe32(out + 8, header.source_length);
  StoreBe32(out + 12, header.source_crc);
  StoreBe32(out + 16, header.target_length);
  StoreBe32(out + 20, header.control_length);
  StoreBe32(out + 24, header.diff_length);
  StoreBe32(out + 28, header.extra_length);
}

void WriteControlTriple(const ControlTriple& triple, unsigned char out[kControlTripleSize]) {
  StoreBe32(out, triple.add_length);
  StoreBe32(out + 4, triple.copy_length);
  StoreBe32(out + 8, static_cast<uint32_t>(triple.seek_offset));
}

int ApplyPatchFile(int patch_fd, int source_fd, int out_fd) {
  DiffHeader header;
  PatchCode code;
  int status = ReadPatchHeader(patch_fd, &header, &code);
  if (status != STATUS_OK) return status;
  unsigned char* source = nullptr;
  status = LoadSourceFile(header, source_fd, &source);
  MallocBuffer<> owner(source);
  if (status != STATUS_OK) return status;
  if (code.fields == 0 && code.compact_prefix == 0 && code.zstd_prefix == 0) {
    return ApplyDiff(header, patch_fd, source, out_fd);
  }
  // An address map's entries are read with the body, right before it.
  const uint64_t body_length = uint64_t{code.map_length} + header.control_length +
                               header.diff_length + header.extra_length;
  if (body_length > kMaxPatchBodySize) return STATUS_BAD_DATA;
  MallocBuffer<unsigned char> body(
      static_cast<unsigned char*>(std::malloc(body_length > 0 ? body_length : 1)));
  if (!body) return STATUS_NO_MEMORY;
  if (code.map_length != 0 &&
      ::lseek(patch_fd, static_cast<off_t>(PatchFixedPrefixSize(code)), SEEK_SET) < 0) {
    return STATUS_READ_ERROR;
  }
  ssize_t n = ReadFull(patch_fd, body.get(), static_cast<size_t>(body_length));
  if (n < 0) return STATUS_READ_ERROR;
  if (static_cast<uint64_t>(n) != body_length) return STATUS_BAD_DATA;
  return ApplyPatchBody(header, code, body.get() + code.map_length, source, out_fd, nullptr,
                        SourceUse::kUseUp, body.get());
}

std::string AssemblePatch(uint32_t source_length, uint32_t source_crc, uint32_t target_length,
                          const std::string& control, const std::string& diff,
                          const std::string& extra) {
  DiffHeader header = {};
  header.source_length = source_length;
  header.source_crc = source_crc;
  header.target_length = target_length;
  header.control_length = static_cast<uint32_t>(control.size());
  header.diff_length = static_cast<uint32_t>(diff.size());
  header.extra_length = static_cast<uint32_t>(extra.size());
  unsigned char head[kDiffHeaderSize];
  WriteDiffHeader(header, head);
  return std::string(reinterpret_cast<const char*>(head), sizeof head) + control + diff + extra;
}
