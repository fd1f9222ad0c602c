#include "archive/update_archive.h"

#include <fcntl.h>
#include <pthread.h>
#include <lzma.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "archive/item_decoder.h"
#include "archive/item_format.h"
#include "common/io.h"
#include "common/status.h"

UpdateArchive update_archive;

namespace {

// Stored bytes are read a chunk at a time, the first one small (reading a patch's header needs
// only the start of its item); output that has no place of its own in the sink is decoded into a
// buffer of kOutputChunk bytes first.
constexpr int32_t kFirstInputChunk = 16 * 1024;
constexpr int32_t kInputChunk = 128 * 1024;
constexpr size_t kOutputChunk = 128 * 1024;
constexpr size_t kWriteBufferSize = 1024 * 1024;
// The longest zstd frame header: enough of the start of an item to read a stated content size.
constexpr size_t kZstdFrameHeaderMax = 18;
// How much output passes between two reports to a ProgressObserver.
constexpr size_t kProgressStep = 1024 * 1024;

// Collects output and writes it to a descriptor in large pieces. The decoder writes straight
// into its buffer.
class FdSink : public UpdateArchive::Sink {
 public:
  explicit FdSink(int fd)
      : fd_(fd), buffer_(static_cast<char*>(std::malloc(kWriteBufferSize))) {}
  bool ok() const { return static_cast<bool>(buffer_); }
  char* Room(size_t* size) override {
    *size = kWriteBufferSize - used_;
    return buffer_.get() + used_;
  }
  int Write(const char* data, size_t size) override {
    if (data == buffer_.get() + used_) {  // decoded in place by Room
      used_ += size;
      if (used_ == kWriteBufferSize && !Flush()) return STATUS_WRITE_ERROR;
      return STATUS_OK;
    }
    while (size > 0) {
      size_t n = size < kWriteBufferSize - used_ ? size : kWriteBufferSize - used_;
      std::memcpy(buffer_.get() + used_, data, n);
      used_ += n;
      data += n;
      size -= n;
      if (used_ == kWriteBufferSize && !Flush()) return STATUS_WRITE_ERROR;
    }
    return STATUS_OK;
  }
  bool Flush() {
    bool ok = used_ == 0 || WriteAll(fd_, buffer_.get(), used_);
    used_ = 0;
    return ok;
  }

 private:
  int fd_;
  MallocBuffer<char> buffer_;
  size_t used_ = 0;
};

// Items that decode to this much or more by their stated size, or that store this much where
// they state none (bzip2), are decoded on a helper thread while the output is written.
constexpr uint64_t kOverlappedItemSize = uint64_t{4} << 20;
constexpr uint64_t kOverlappedStoredSize = uint64_t{1} << 20;

// Two buffers of kWriteBufferSize that a decoding thread fills and a writing thread empties, in
// turn: while one is written, the next is decoded into the other.
class HandOver : public UpdateArchive::Sink {
 public:
  HandOver() {
    pthread_mutex_init(&lock_, nullptr);
    pthread_cond_init(&changed_, nullptr);
  }
  ~HandOver() override {
    pthread_cond_destroy(&changed_);
    pthread_mutex_destroy(&lock_);
  }
  bool ok() const { return buffer_[0] && buffer_[1]; }

  // The decoding side: the buffer being filled, decoded into in place.
  char* Room(size_t* size) override {
    *size = kWriteBufferSize - used_[filling_];
    return buffer_[filling_].get() + used_[filling_];
  }
  int Write(const char* data, size_t size) override {
    while (size > 0) {
      char* at = buffer_[filling_].get() + used_[filling_];
      const size_t n = size < kWriteBufferSize - used_[filling_] ? size
                                                                 : kWriteBufferSize - used_[filling_];
      if (data != at) std::memcpy(at, data, n);
      used_[filling_] += n;
      data += n;
      size -= n;
      if (used_[filling_] == kWriteBufferSize && !Pass()) return STATUS_WRITE_ERROR;
    }
    return STATUS_OK;
  }
  // The decoding side, at the end: what is left is passed on, and the writer told that no more
  // comes, with the decoding's status.
  void End(int status) {
    if (used_[filling_] > 0) Pass();
    pthread_mutex_lock(&lock_);
    ended_ = true;
    status_ = status;
    pthread_cond_broadcast(&changed_);
    pthread_mutex_unlock(&lock_);
  }

  // The writing side: writes each buffer as it is passed on, until the end. The decoding's
  // status, or STATUS_WRITE_ERROR when a write failed (the decoding then stops at its next
  // buffer).
  int WriteAllTo(int fd) {
    pthread_mutex_lock(&lock_);
    for (;;) {
      while (ready_ == -1 && !ended_) pthread_cond_wait(&changed_, &lock_);
      if (ready_ == -1) break;  // ended, and everything written
      const int k = ready_;
      pthread_mutex_unlock(&lock_);
      const bool written = WriteAll(fd, buffer_[k].get(), used_[k]);
      pthread_mutex_lock(&lock_);
      used_[k] = 0;
      ready_ = -1;
      if (!written) failed_ = true;
      pthread_cond_broadcast(&changed_);
    }
    const int status = status_ != STATUS_OK ? status_ : failed_ ? STATUS_WRITE_ERROR : STATUS_OK;
    pthread_mutex_unlock(&lock_);
    return status;
  }

 private:
  // Hands the filled buffer to the writer once it has written the one before, and goes on in
  // the other. False when a write failed.
  bool Pass() {
    pthread_mutex_lock(&lock_);
    while (ready_ != -1 && !failed_) pthread_cond_wait(&changed_, &lock_);
    const bool failed = failed_;
    if (!failed) {
      ready_ = filling_;
      filling_ = 1 - filling_;
      pthread_cond_broadcast(&changed_);
    }
    pthread_mutex_unlock(&lock_);
    return !failed;
  }

  MallocBuffer<char> buffer_[2] = {MallocBuffer<char>(static_cast<char*>(std::malloc(kWriteBufferSize))),
                                   MallocBuffer<char>(static_cast<char*>(std::malloc(kWriteBufferSize)))};
  // Filled by the decoding side: used_[filling_]; used_[ready_] is read by the writer.
  size_t used_[2] = {0, 0};
  int filling_ = 0;
  // Under lock_: the buffer passed on and not yet written (-1: none), the end, and how it went.
  pthread_mutex_t lock_;
  pthread_cond_t changed_;
  int ready_ = -1;
  bool ended_ = false;
  bool failed_ = false;
  int status_ = STATUS_OK;
};

// Fills a buffer of a fixed size; `exact` makes more data than fits an error, else a stop.
class BufferSink : public UpdateArchive::Sink {
 public:
  BufferSink(void* buffer, size_t size, bool exact)
      : buffer_(static_cast<char*>(buffer)), size_(size), exact_(exact) {}
  // Decoding goes straight into the buffer while it has room; what comes beyond it is passed to
  // Write from elsewhere.
  char* Room(size_t* size) override {
    *size = size_ - used_;
    return *size > 0 ? buffer_ + used_ : nullptr;
  }
  int Write(const char* data, size_t size) override {
    size_t room = size_ - used_;
    size_t n = size < room ? size : room;
    if (data != buffer_ + used_) std::memcpy(buffer_ + used_, data, n);
    used_ += n;
    if (n < size) return exact_ ? STATUS_BAD_DATA : kStop;
    if (!exact_ && used_ == size_) return kStop;
    return STATUS_OK;
  }
  char* Whole(size_t* size) override {
    *size = size_;
    return exact_ && used_ == 0 ? buffer_ : nullptr;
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

UpdateArchive::~UpdateArchive() {
  Close();
  for (ItemDecoder*& d : decoders_) {
    delete d;
    d = nullptr;
  }
}

int UpdateArchive::DecoderFor(ItemCodec codec, ItemDecoder** decoder) {
  ItemDecoder*& slot = decoders_[static_cast<int>(codec)];
  if (slot != nullptr) {
    int status = slot->Reset();
    if (status == STATUS_OK) {
      *decoder = slot;
      return STATUS_OK;
    }
    delete slot;  // made anew below
    slot = nullptr;
  }
  int status = ItemDecoder::Create(codec, &slot);
  *decoder = slot;
  return status;
}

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

int UpdateArchive::Extract(const char* name, const char* path, bool with_stored) {
  const TovItem* item;
  int status = Find(name, &item);
  if (status != STATUS_OK) return status;
  UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(item->flags)));
  if (!fd.valid()) return STATUS_WRITE_ERROR;
  status = ExtractToFd(name, fd.get(), nullptr, with_stored);
  // A failed close can lose the last written bytes.
  if (fd.reset() != 0 && status == STATUS_OK) status = STATUS_WRITE_ERROR;
  return status;
}

int UpdateArchive::ExtractToFd(const char* name, int fd, ProgressObserver* progress,
                               bool with_stored) {
  const TovItem* item;
  int status = Find(name, &item);
  if (status != STATUS_OK) return status;
  // Only an item whose stored bytes are all there (its last one can be read) is worth a thread.
  uint64_t size = 0, stored = 0;
  bool known = false;
  unsigned char last;
  if (!with_stored && StatedItemSize(name, &size, &known, &stored) == STATUS_OK &&
      (known ? size >= kOverlappedItemSize : stored >= kOverlappedStoredSize) &&
      archive_read_item(archive_, item, item->length - 1, &last, 1) == 1) {
    bool ran = false;
    status = ExtractOverlapped(item, fd, progress, &ran);
    if (ran) return status;
  }
  FdSink sink(fd);
  if (!sink.ok()) return STATUS_NO_MEMORY;
  status = DecompressItem(item, &sink, progress, with_stored);
  if (!sink.Flush() && status == STATUS_OK) status = STATUS_WRITE_ERROR;
  return status;
}

int UpdateArchive::ExtractOverlapped(const TovItem* item, int fd, ProgressObserver* progress,
                                     bool* ran) {
  *ran = false;
  HandOver hand_over;
  if (!hand_over.ok()) return STATUS_NO_MEMORY;
  struct Decoding {
    UpdateArchive* archive;
    const TovItem* item;
    HandOver* hand_over;
    ProgressObserver* progress;
    static void* Run(void* self) {
      auto* d = static_cast<Decoding*>(self);
      d->hand_over->End(d->archive->DecompressItem(d->item, d->hand_over, d->progress));
      return nullptr;
    }
  } decoding{this, item, &hand_over, progress};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Decoding::Run, &decoding) != 0) return STATUS_OK;
  *ran = true;
  const int status = hand_over.WriteAllTo(fd);
  pthread_join(thread, nullptr);
  return status;
}

int UpdateArchive::ReadItemPrefix(const char* name, void* buffer, size_t size, size_t* got) {
  const TovItem* item;
  int status = Find(name, &item);
  if (status != STATUS_OK) return status;
  BufferSink sink(buffer, size, false);
  status = size > 0 ? DecompressItem(item, &sink, nullptr, true) : STATUS_OK;
  *got = sink.used();
  return status;
}

int UpdateArchive::ReadItemExactly(const char* name, void* buffer, size_t size,
                                   ProgressObserver* progress) {
  const TovItem* item;
  int status = Find(name, &item);
  if (status != STATUS_OK) return status;
  BufferSink sink(buffer, size, true);
  status = DecompressItem(item, &sink, progress, true);
  if (status == STATUS_OK && sink.used() != size) status = STATUS_BAD_DATA;
  return status;
}

int UpdateArchive::CheckItem(const char* name, uint64_t* size) {
  const TovItem* item;
  int status = Find(name, &item);
  if (status != STATUS_OK) return status;
  CountingSink sink;
  status = DecompressItem(item, &sink, nullptr, true);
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

int UpdateArchive::StatedItemSize(const char* name, uint64_t* size, bool* known,
                                  uint64_t* stored) {
  const TovItem* item;
  int status = Find(name, &item);
  if (status != STATUS_OK) return status;
  *known = false;
  *size = 0;
  *stored = item->length > 0 ? static_cast<uint64_t>(item->length) : 0;
  unsigned char head[kZstdFrameHeaderMax];
  const int32_t got = item->length > 0 ? archive_read_item(archive_, item, 0, head, sizeof head) : 0;
  ItemCodec codec;
  if (got <= 0 || !IdentifyItemCodec(head, static_cast<size_t>(got), &codec)) return STATUS_OK;
  if (codec == ItemCodec::kZstd) {
    const unsigned long long stated = ZSTD_getFrameContentSize(head, static_cast<size_t>(got));
    if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR) {
      *size = stated;
      *known = true;
    }
  } else if (codec == ItemCodec::kXz) {
    *known = XzStatedSize(item, size);
  } else if (codec == ItemCodec::kStored) {
    *size = *stored;
    *known = true;
  }
  return STATUS_OK;
}

bool UpdateArchive::XzStatedSize(const TovItem* item, uint64_t* size) {
  // The stream ends with its index and a 12-byte footer that gives the index's size.
  constexpr int32_t kFooterSize = LZMA_STREAM_HEADER_SIZE;
  constexpr lzma_vli kIndexLimit = 1 << 20;  // an index this long would describe a huge stream
  if (item->length < 2 * kFooterSize) return false;
  uint8_t footer[kFooterSize];
  if (archive_read_item(archive_, item, item->length - kFooterSize, footer, kFooterSize) !=
      kFooterSize) {
    return false;
  }
  lzma_stream_flags flags;
  if (lzma_stream_footer_decode(&flags, footer) != LZMA_OK) return false;
  if (flags.backward_size > kIndexLimit ||
      flags.backward_size > static_cast<lzma_vli>(item->length - 2 * kFooterSize)) {
    return false;
  }
  const int32_t index_size = static_cast<int32_t>(flags.backward_size);
  MallocBuffer<uint8_t> index_bytes(static_cast<uint8_t*>(std::malloc(index_size)));
  if (!index_bytes ||
      archive_read_item(archive_, item, item->length - kFooterSize - index_size,
                        index_bytes.get(), index_size) != index_size) {
    return false;
  }
  lzma_index* index = nullptr;
  uint64_t memlimit = uint64_t{16} << 20;
  size_t position = 0;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, index_bytes.get(), &position,
                               static_cast<size_t>(index_size)) != LZMA_OK) {
    return false;
  }
  *size = lzma_index_uncompressed_size(index);
  lzma_index_end(index, nullptr);
  return true;
}

int UpdateArchive::ReadItemInto(const char* name, Sink* sink) {
  const TovItem* item;
  int status = Find(name, &item);
  return status == STATUS_OK ? DecompressItem(item, sink, nullptr) : status;
}

int UpdateArchive::DecompressItem(const TovItem* item, Sink* sink, ProgressObserver* progress,
                                  bool with_stored) {
  // A length of 0 holds no stream; one of 2^31 or more cannot be read.
  if (item->length <= 0) return STATUS_BAD_DATA;
  if (!in_buf_) {
    in_buf_ = MallocBuffer<unsigned char>(static_cast<unsigned char*>(std::malloc(kInputChunk)));
  }
  if (!out_buf_) {
    out_buf_ = MallocBuffer<unsigned char>(static_cast<unsigned char*>(std::malloc(kOutputChunk)));
  }
  if (!in_buf_ || !out_buf_) return STATUS_NO_MEMORY;
  unsigned char* const in_buf = in_buf_.get();
  unsigned char* const out_buf = out_buf_.get();

  int32_t consumed = 0;
  const unsigned char* in = in_buf;
  size_t in_left = 0;
  auto refill = [&]() {
    int32_t got = archive_read_item(archive_, item, consumed, in_buf,
                                    consumed == 0 ? kFirstInputChunk : kInputChunk);
    if (got <= 0) return false;
    in = in_buf;
    in_left = static_cast<size_t>(got);
    consumed += got;
    return true;
  };
  if (!refill()) return STATUS_READ_ERROR;
  // The codec is told by the magic at the start of the stored bytes.
  ItemCodec codec;
  if (!IdentifyItemCodec(in, in_left, &codec)) return STATUS_BAD_DATA;
  // Only a patch is stored; any other item is a stream that its codec checks.
  if (codec == ItemCodec::kStored && !with_stored) return STATUS_BAD_DATA;
  ItemDecoder* decoder = nullptr;
  int status = DecoderFor(codec, &decoder);
  if (status != STATUS_OK) return status;

  // The observer hears of the stored bytes taken whenever another kProgressStep of output has
  // been decoded, and at the end.
  const uint64_t stored_length = static_cast<uint64_t>(item->length);
  size_t unreported = 0;
  size_t whole_size = 0, whole_pos = 0;
  unsigned char* const whole = reinterpret_cast<unsigned char*>(sink->Whole(&whole_size));
  for (;;) {
    if (in_left == 0 && consumed < item->length && !refill()) return STATUS_READ_ERROR;
    const size_t given = in_left;
    size_t produced = 0;
    bool ended = false;
    unsigned char* out;
    if (whole != nullptr) {
      out = whole + whole_pos;
      status = decoder->StepWithin(&in, &in_left, whole, whole_size, &whole_pos, &ended);
      produced = static_cast<size_t>(whole + whole_pos - out);
    } else {
      size_t room = 0;
      out = reinterpret_cast<unsigned char*>(sink->Room(&room));
      if (out == nullptr || room == 0) {
        out = out_buf;
        room = kOutputChunk;
      }
      status = decoder->Step(&in, &in_left, out, room, &produced, &ended);
    }
    if (status != STATUS_OK) return status;
    if (produced > 0) {
      status = sink->Write(reinterpret_cast<const char*>(out), produced);
      if (status == Sink::kStop) return STATUS_OK;
      if (status != STATUS_OK) return status;
      unreported += produced;
      if (progress && unreported >= kProgressStep) {
        unreported = 0;
        progress->Advance(static_cast<uint64_t>(consumed) - in_left, stored_length);
      }
    }
    // A stored item ends where the item does.
    if (codec == ItemCodec::kStored && in_left == 0 && !(consumed < item->length)) ended = true;
    if (ended) {
      if (progress) progress->Advance(stored_length, stored_length);
      return STATUS_OK;
    }
    // No stored byte was left to give, and the decoder, asked once more, produced nothing: the
    // data ends before the stream does. Another call could not make progress, so stop rather
    // than spin.
    if (given == 0 && produced == 0 && !(consumed < item->length)) return STATUS_BAD_DATA;
  }
}
