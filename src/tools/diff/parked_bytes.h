// Keeps the bytes of a buffer compressed while nothing reads them, its pages given back to the
// system, and writes them back exactly: the patch generator parks the files it works on while
// the largest of its other buffers (the suffix array being sorted, a compressor's tables) are
// held, so that those do not come on top of both files.
//
// Nothing here throws; failures are status codes from common/status.h.
#pragma once

#include <cstddef>
#include <vector>

class ParkedBytes {
 public:
  ParkedBytes() = default;
  // Writes the bytes back if they are still parked.
  ~ParkedBytes();
  ParkedBytes(const ParkedBytes&) = delete;
  ParkedBytes& operator=(const ParkedBytes&) = delete;

  // Compresses `data[0, size)` (zstd at a fast level, a frame per MiB) and releases the whole
  // pages inside it (madvise MADV_DONTNEED): the buffer must be the caller's own private memory
  // (heap, an anonymous mapping or a private mapping of a file), which nothing reads or writes
  // until Restore. Whatever the pages read meanwhile (zeros, the file's bytes), Restore puts back
  // the bytes as they stood. A buffer with no whole page, or one that the compressor cannot
  // shrink, is left as it is (parked() stays false). STATUS_NO_MEMORY when memory runs out: the
  // buffer is untouched then.
  [[nodiscard]] int Park(unsigned char* data, size_t size);
  // Writes the parked bytes back and frees their compressed copy; nothing when not parked.
  // Cannot fail: everything it needs was allocated by Park.
  void Restore();
  bool parked() const { return data_ != nullptr; }
  // The bytes the compressed copy takes.
  size_t compressed_size() const;

 private:
  void FreeCopy();

  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  // The compressed copy: a frame per MiB of the buffer, one after another in a mapping of
  // `copy_capacity_` bytes; frame k ends at frame_ends_[k].
  unsigned char* copy_ = nullptr;
  size_t copy_capacity_ = 0;
  std::vector<size_t> frame_ends_;
  void* dctx_ = nullptr;
};
