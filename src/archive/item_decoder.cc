#include "archive/item_decoder.h"

#include <bzlib.h>
#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer: decoding into the caller's buffer
#include <zstd.h>
#include <zstd_errors.h>

#include <climits>
#include <cstring>
#include <new>

#include "common/status.h"

namespace {

// The libraries count some sizes in unsigned ints: at most this much per call.
constexpr size_t kMaxStep = size_t{1} << 30;
// A zstd context that holds more than this once an item is decoded is made anew before the
// next: its window fitted a large item.
constexpr size_t kZstdKeptMemory = size_t{4} << 20;

inline size_t Clamp(size_t n) { return n < kMaxStep ? n : kMaxStep; }

// bzip2: the format itself bounds the memory (a block of at most 900 kB, about 3.6 MB of work).
class Bzip2Decoder : public ItemDecoder {
 public:
  ~Bzip2Decoder() override {
    if (open_) BZ2_bzDecompressEnd(&stream_);
  }
  int Reset() override {
    if (open_) BZ2_bzDecompressEnd(&stream_);
    open_ = false;
    return Init();
  }
  int Init() {
    std::memset(&stream_, 0, sizeof stream_);
    int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (rc == BZ_MEM_ERROR) return STATUS_NO_MEMORY;
    if (rc != BZ_OK) return STATUS_BAD_DATA;
    open_ = true;
    return STATUS_OK;
  }
  int Step(const unsigned char** in, size_t* in_size, unsigned char* out, size_t out_size,
           size_t* produced, bool* ended) override {
    const size_t in_given = Clamp(*in_size);
    const size_t out_given = Clamp(out_size);
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(*in));
    stream_.avail_in = static_cast<unsigned>(in_given);
    stream_.next_out = reinterpret_cast<char*>(out);
    stream_.avail_out = static_cast<unsigned>(out_given);
    int rc = BZ2_bzDecompress(&stream_);
    const size_t taken = in_given - stream_.avail_in;
    *in += taken;
    *in_size -= taken;
    *produced = out_given - stream_.avail_out;
    *ended = rc == BZ_STREAM_END;
    if (rc == BZ_MEM_ERROR) return STATUS_NO_MEMORY;
    return rc == BZ_OK || rc == BZ_STREAM_END ? STATUS_OK : STATUS_BAD_DATA;
  }

 private:
  bz_stream stream_;
  bool open_ = false;
};

// xz: one .xz stream (not the ones after it), whose filters may need at most
// kXzDecoderMemoryLimit bytes; liblzma refuses a larger dictionary before allocating it.
class XzDecoder : public ItemDecoder {
 public:
  ~XzDecoder() override { lzma_end(&stream_); }
  int Reset() override { return Init(); }  // liblzma reuses the stream's memory
  int Init() {
    lzma_ret rc = lzma_stream_decoder(&stream_, kXzDecoderMemoryLimit, 0);
    if (rc == LZMA_MEM_ERROR) return STATUS_NO_MEMORY;
    return rc == LZMA_OK ? STATUS_OK : STATUS_BAD_DATA;
  }
  int Step(const unsigned char** in, size_t* in_size, unsigned char* out, size_t out_size,
           size_t* produced, bool* ended) override {
    stream_.next_in = *in;
    stream_.avail_in = *in_size;
    stream_.next_out = out;
    stream_.avail_out = out_size;
    lzma_ret rc = lzma_code(&stream_, LZMA_RUN);
    const size_t taken = *in_size - stream_.avail_in;
    *in += taken;
    *in_size -= taken;
    *produced = out_size - stream_.avail_out;
    *ended = rc == LZMA_STREAM_END;
    switch (rc) {
      case LZMA_OK:
      case LZMA_STREAM_END:
      case LZMA_BUF_ERROR:  // no progress possible: the caller sees that nothing moved
        return STATUS_OK;
      case LZMA_MEM_ERROR:
        return STATUS_NO_MEMORY;
      default:  // format, options, data or memory limit errors
        return STATUS_BAD_DATA;
    }
  }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

// zstd: the first frame, whose window may be at most 2^kZstdWindowLogLimit bytes.
class ZstdDecoder : public ItemDecoder {
 public:
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }
  int Reset() override {
    if (ZSTD_sizeof_DCtx(context_) > kZstdKeptMemory) {
      ZSTD_freeDCtx(context_);
      context_ = nullptr;
      return Init();
    }
    // The session only: the parameters and the buffers stay.
    if (ZSTD_isError(ZSTD_DCtx_reset(context_, ZSTD_reset_session_only))) return STATUS_BAD_DATA;
    started_ = false;
    return STATUS_OK;
  }
  int Init() {
    context_ = ZSTD_createDCtx();
    if (context_ == nullptr) return STATUS_NO_MEMORY;
    size_t rc = ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kZstdWindowLogLimit);
    started_ = false;
    return ZSTD_isError(rc) ? STATUS_BAD_DATA : STATUS_OK;
  }
  int Step(const unsigned char** in, size_t* in_size, unsigned char* out, size_t out_size,
           size_t* produced, bool* ended) override {
    if (int status = Start(false); status != STATUS_OK) return status;
    size_t pos = 0;
    int status = Decode(in, in_size, out, out_size, &pos, ended);
    *produced = pos;
    return status;
  }
  // The frame's window is the buffer itself: the context allocates none (a stable output
  // buffer, in zstd's words).
  int StepWithin(const unsigned char** in, size_t* in_size, unsigned char* buffer, size_t size,
                 size_t* pos, bool* ended) override {
    if (int status = Start(true); status != STATUS_OK) return status;
    return Decode(in, in_size, buffer, size, pos, ended);
  }

 private:
  // Chooses, before the frame's first call, whether the output stays in one buffer.
  int Start(bool stable) {
    if (started_) return stable == stable_ ? STATUS_OK : STATUS_BAD_DATA;
    size_t rc = ZSTD_DCtx_setParameter(context_, ZSTD_d_stableOutBuffer, stable ? 1 : 0);
    if (ZSTD_isError(rc)) return STATUS_BAD_DATA;
    started_ = true;
    stable_ = stable;
    return STATUS_OK;
  }
  int Decode(const unsigned char** in, size_t* in_size, unsigned char* out, size_t out_size,
             size_t* pos, bool* ended) {
    ZSTD_inBuffer input = {*in, *in_size, 0};
    ZSTD_outBuffer output = {out, out_size, *pos};
    size_t rc = ZSTD_decompressStream(context_, &output, &input);
    *in += input.pos;
    *in_size -= input.pos;
    *pos = output.pos;
    *ended = false;
    if (ZSTD_isError(rc)) {
      return ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation ? STATUS_NO_MEMORY
                                                                     : STATUS_BAD_DATA;
    }
    *ended = rc == 0;  // the frame is decoded, checked and flushed
    return STATUS_OK;
  }

  ZSTD_DCtx* context_ = nullptr;
  bool started_ = false;
  bool stable_ = false;
};

// stored: the item's bytes as they stand. It never ends by itself: the item's end is its end,
// which the caller knows (UpdateArchive::DecompressItem ends it there).
class StoredDecoder : public ItemDecoder {
 public:
  int Init() { return STATUS_OK; }
  int Reset() override { return STATUS_OK; }
  int Step(const unsigned char** in, size_t* in_size, unsigned char* out, size_t out_size,
           size_t* produced, bool* ended) override {
    const size_t n = *in_size < out_size ? *in_size : out_size;
    if (n > 0) std::memcpy(out, *in, n);
    *in += n;
    *in_size -= n;
    *produced = n;
    *ended = false;
    return STATUS_OK;
  }
};

template <typename Decoder>
int Make(ItemDecoder** decoder) {
  Decoder* d = new (std::nothrow) Decoder();
  if (d == nullptr) return STATUS_NO_MEMORY;
  int status = d->Init();
  if (status != STATUS_OK) {
    delete d;
    return status;
  }
  *decoder = d;
  return STATUS_OK;
}

}  // namespace

int ItemDecoder::StepWithin(const unsigned char** in, size_t* in_size, unsigned char* buffer,
                            size_t size, size_t* pos, bool* ended) {
  size_t produced = 0;
  int status = STATUS_OK;
  if (*pos < size) {
    status = Step(in, in_size, buffer + *pos, size - *pos, &produced, ended);
  } else {
    // The buffer is full: the stream may still end (a check, a footer), but not with output.
    unsigned char probe;
    status = Step(in, in_size, &probe, 1, &produced, ended);
    if (status == STATUS_OK && produced > 0) status = STATUS_BAD_DATA;
    produced = 0;
  }
  *pos += produced;
  return status;
}

int ItemDecoder::Create(ItemCodec codec, ItemDecoder** decoder) {
  *decoder = nullptr;
  switch (codec) {
    case ItemCodec::kBzip2: return Make<Bzip2Decoder>(decoder);
    case ItemCodec::kXz: return Make<XzDecoder>(decoder);
    case ItemCodec::kZstd: return Make<ZstdDecoder>(decoder);
    case ItemCodec::kStored: return Make<StoredDecoder>(decoder);
  }
  return STATUS_BAD_DATA;
}
