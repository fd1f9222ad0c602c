#include "archive/update_archive.h"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/io.h"
#include "common/status.h"

UpdateArchive update_archive;

namespace {

constexpr int kChunkSize = 8192;  // stored bytes are read and decompressed a chunk at a time
constexpr size_t kWriteBufferSize = 64 * 1024;

// Collects output and writes it to a descriptor in large pieces.
class FdSink : public UpdateArchive::Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  int Write(const char* data, size_t size) override {
    while (size > 0) {
      size_t n = size < kWriteBufferSize - used_ ? size : kWriteBufferSize - used_;
      std::memcpy(buffer_ + used_, data, n);
      used_ += n;
      data += n;
      size -= n;
      if (used_ == kWriteBufferSize && !Flush()) return STATUS_WRITE_ERROR;
    }
    return STATUS_OK;
  }
  bool Flush() {
    bool ok = WriteAll(fd_, buffer_, used_);
    used_ = 0;
    return ok;
  }

 private:
  int fd_;
  size_t used_ = 0;
  char buffer_[kWriteBufferSize];
};

// Fills a buffer of a fixed size; `exact` makes more data than fits an error, else a stop.
class BufferSink : public UpdateArchive::Sink {
 public:
  BufferSink(void* buffer, size_t size, bool exact)
      : buffer_(static_cast<char*>(buffer)), size_(size), exact_(exact) {}
  int Write(const char* data, size_t size) override {
    size_t room = size_ - used_;
    size_t n = size < room ? size : room;
    std::memcpy(buffer_ + used_, data, n);
    used_ += n;
    if (n < size) return exact_ ? STATUS_BAD_DATA : kStop;
    if (!exact_ && used_ == size_) return kStop;
    return STATUS_OK;
  }
  size_t used() const { return used_; }

 private:
  char* buffer_;
  size_t size_;
  bool exact_;
  size_t used_ = 0;
};

// Counts what it is given and keeps nothing.
class CountingSink : public UpdateArchive::Sink {
 public:
  int Write(const char*, size_t size) override {
    count_ += size;
    return STATUS_OK;
  }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

// Grows a malloc'd buffer up to a limit.
class GrowingSink : public UpdateArchive::Sink {
 public:
  explicit GrowingSink(size_t limit) : limit_(limit) {}
  int Write(const char* data, size_t size) override {
    if (size > limit_ - used_) return STATUS_BAD_DATA;
    if (used_ + size + 1 > capacity_) {
      size_t capacity = capacity_ ? capacity_ : 4096;
      while (capacity < used_ + size + 1) capacity *= 2;
      char* grown = static_cast<char*>(std::realloc(buffer_.get(), capacity));
      if (!grown) return STATUS_NO_MEMORY;
      buffer_.release();
      buffer_ = MallocBuffer<char>(grown);
      capacity_ = capacity;
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
    return STATUS_OK;
  }
  // Hands the buffer over, NUL-terminated.
  int Take(MallocBuffer<char>* out, size_t* size) {
    if (!buffer_) {
      buffer_ = MallocBuffer<char>(static_cast<char*>(std::malloc(1)));
      if (!buffer_) return STATUS_NO_MEMORY;
    }
    buffer_.get()[used_] = '\0';
    *size = used_;
    *out = std::move(buffer_);
    return STATUS_OK;
  }

 private:
  size_t limit_;
  MallocBuffer<char> buffer_;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

}  // namespace

int UpdateArchive::Open(const char* path) {
  Close();
  archive_ = archive_open(path);
  return archive_ ? STATUS_OK : STATUS_READ_ERROR;
}

int UpdateArchive::OpenStream(FILE* stream) {
  Close();
  archive_ = archive_open_stream(stream);
  return archive_ ? STATUS_OK : STATUS_READ_ERROR;
}

int UpdateArchive::OpenFd(int fd) {
  Close();
  FILE* stream = fdopen(fd, "rb");
  if (!stream) {
    close(fd);
    return STATUS_READ_ERROR;
  }
  return OpenStream(stream);
}

void UpdateArchive::Close() {
  if (!archive_) return;
  archive_close(archive_);
  archive_ = nullptr;
}

int UpdateArchive::Find(const char* name, const TovItem** item) const {
  if (!archive_) return STATUS_READ_ERROR;
  *item = archive_lookup(archive_, name);
  return *item ? STATUS_OK : STATUS_READ_ERROR;
}

int UpdateArchive::ItemFlags(const char* name, unsigned* flags) const {
  const TovItem* item;
  int status = Find(name, &item);
  if (status == STATUS_OK) *flags = item->flags;
  return status;
}

int UpdateArchive::Extract(const char* name, const char* path) {
  const TovItem* item;
  int status = Find(name, &item);
  if (status != STATUS_OK) return status;
  UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(item->flags)));
  if (!fd.valid()) return STATUS_WRITE_ERROR;
  status = ExtractToFd(name, fd.get());
  // A failed close can lose the last written bytes.
  if (fd.reset() != 0 && status == STATUS_OK) status = STATUS_WRITE_ERROR;
  return status;
}

int UpdateArchive::ExtractToFd(const char* name, int fd) {
  const TovItem* item;
  int status = Find(name, &item);
  if (status != STATUS_OK) return status;
  FdSink sink(fd);
  status = DecompressItem(item, &sink);
  if (!sink.Flush() && status == STATUS_OK) status = STATUS_WRITE_ERROR;
  return status;
}

int UpdateArchive::ReadItemPrefix(const char* name, void* buffer, size_t size, size_t* got) {
  const TovItem* item;
  int status = Find(name, &item);
  if (status != STATUS_OK) return status;
  BufferSink sink(buffer, size, false);
  status = size > 0 ? DecompressItem(item, &sink) : STATUS_OK;
  *got = sink.used();
  return status;
}

int UpdateArchive::ReadItemExactly(const char* name, void* buffer, size_t size) {
  const TovItem* item;
  int status = Find(name, &item);
  if (status != STATUS_OK) return status;
  BufferSink sink(buffer, size, true);
  status = DecompressItem(item, &sink);
  if (status == STATUS_OK && sink.used() != size) status = STATUS_BAD_DATA;
  return status;
}

int UpdateArchive::CheckItem(const char* name, uint64_t* size) {
  const TovItem* item;
  int status = Find(name, &item);
  if (status != STATUS_OK) return status;
  CountingSink sink;
  status = DecompressItem(item, &sink);
  *size = sink.count();
  return status;
}

int UpdateArchive::ReadItemBounded(const char* name, size_t limit, MallocBuffer<char>* out,
                                   size_t* size) {
  const TovItem* item;
  int status = Find(name, &item);
  if (status != STATUS_OK) return status;
  GrowingSink sink(limit);
  status = DecompressItem(item, &sink);
  if (status != STATUS_OK) return status;
  return sink.Take(out, size);
}

int UpdateArchive::DecompressItem(const TovItem* item, Sink* sink) {
  bz_stream stream;
  std::memset(&stream, 0, sizeof stream);
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return STATUS_BAD_DATA;

  char in_buf[kChunkSize];
  char out_buf[kChunkSize];
  int32_t consumed = 0;
  int status = STATUS_OK;
  for (;;) {
    if (consumed < item->length && stream.avail_in == 0) {
      int32_t got = archive_read_item(archive_, item, consumed, in_buf, kChunkSize);
      if (got <= 0) {
        status = STATUS_READ_ERROR;
        break;
      }
      stream.next_in = in_buf;
      stream.avail_in = static_cast<unsigned int>(got);
      consumed += got;
    }
    stream.next_out = out_buf;
    stream.avail_out = kChunkSize;
    int rc = BZ2_bzDecompress(&stream);
    if (rc != BZ_OK && rc != BZ_STREAM_END) {
      status = STATUS_BAD_DATA;
      break;
    }
    size_t produced = kChunkSize - stream.avail_out;
    if (produced > 0) {
      status = sink->Write(out_buf, produced);
      if (status != STATUS_OK) {
        if (status == Sink::kStop) status = STATUS_OK;
        break;
      }
    }
    if (rc == BZ_STREAM_END) break;
    // Every stored byte has been handed over and taken, yet the stream has not ended and this
    // call produced nothing: the data ends early (or the item's length allows no read at all).
    // Another call could not make progress, so stop rather than spin.
    if (produced == 0 && stream.avail_in == 0 && !(consumed < item->length)) {
      status = STATUS_BAD_DATA;
      break;
    }
  }
  BZ2_bzDecompressEnd(&stream);
  return status;
}
