#include "tools/diff/parked_bytes.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "common/status.h"

namespace {

// Each frame compresses this many bytes of the buffer, so that no one allocation is large.
constexpr size_t kFrame = size_t{1} << 20;
// Fast, and still a tenth smaller than level 1 on programs: parking a 66 MiB library takes a
// quarter of a second and leaves 26 MB, which counts while the suffix array is sorted.
constexpr int kLevel = 3;

}  // namespace

ParkedBytes::~ParkedBytes() {
  Restore();
  ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_));
}

size_t ParkedBytes::compressed_size() const { return frame_ends_.empty() ? 0 : frame_ends_.back(); }

void ParkedBytes::FreeCopy() {
  if (copy_ != nullptr) munmap(copy_, copy_capacity_);
  copy_ = nullptr;
  copy_capacity_ = 0;
  std::vector<size_t>().swap(frame_ends_);
}

int ParkedBytes::Park(unsigned char* data, size_t size) {
  Restore();
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) / page * page;
  if (size == 0 || end <= begin) return STATUS_OK;
  if (dctx_ == nullptr) dctx_ = ZSTD_createDCtx();
  if (dctx_ == nullptr) return STATUS_NO_MEMORY;
  // The copy goes into one mapping as large as the worst case, of which only the pages written
  // take memory, and which Restore gives back as it goes.
  const size_t frames = (size + kFrame - 1) / kFrame;
  size_t capacity = 0;
  for (size_t done = 0; done < size; done += kFrame) {
    capacity += ZSTD_compressBound(std::min(kFrame, size - done));
  }
  void* copy = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED) return STATUS_NO_MEMORY;
  copy_ = static_cast<unsigned char*>(copy);
  copy_capacity_ = capacity;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  int status = cctx != nullptr ? STATUS_OK : STATUS_NO_MEMORY;
  try {
    frame_ends_.reserve(frames);
    size_t used = 0;
    for (size_t done = 0; status == STATUS_OK && done < size; done += kFrame) {
      const size_t n = std::min(kFrame, size - done);
      const size_t got =
          ZSTD_compressCCtx(cctx, copy_ + used, capacity - used, data + done, n, kLevel);
      if (ZSTD_isError(got)) {
        status = STATUS_NO_MEMORY;
      } else {
        used += got;
        frame_ends_.push_back(used);
      }
    }
  } catch (const std::bad_alloc&) {
    status = STATUS_NO_MEMORY;
  }
  ZSTD_freeCCtx(cctx);
  // Parking pays only when the copy is clearly smaller than the pages it frees.
  if (status != STATUS_OK || compressed_size() >= (end - begin) / 4 * 3) {
    FreeCopy();
    return status;
  }
  data_ = data;
  size_ = size;
  // Only a hint as far as this class goes: Restore writes every byte back whether or not the
  // pages were released.
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  return STATUS_OK;
}

void ParkedBytes::Restore() {
  if (data_ == nullptr) return;
  ZSTD_DCtx* dctx = static_cast<ZSTD_DCtx*>(dctx_);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t done = 0;
  size_t from = 0;
  size_t released = 0;
  for (size_t end : frame_ends_) {
    const size_t n = std::min(kFrame, size_ - done);
    const size_t got = ZSTD_decompressDCtx(dctx, data_ + done, n, copy_ + from, end - from);
    // The frames were made here from these very bytes: a failure means the memory itself is
    // corrupt, and carrying on would hand wrong bytes back as the caller's.
    if (ZSTD_isError(got) || got != n) std::abort();
    done += n;
    from = end;
    // The copy's pages go as soon as their frames are read, so that the copy and the bytes
    // written back do not add up.
    const size_t whole = from / page * page;
    if (whole > released) {
      madvise(copy_ + released, whole - released, MADV_DONTNEED);
      released = whole;
    }
  }
  FreeCopy();
  data_ = nullptr;
  size_ = 0;
}
