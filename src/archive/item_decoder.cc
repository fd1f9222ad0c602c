#include "archive/item_decoder.h"

#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <climits>
#include <cstring>
#include <new>

#include "common/status.h"

namespace {

// The libraries count some sizes in unsigned ints: at most this much per call.
constexpr size_t kMaxStep = size_t{1} << 30;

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
    // The session only: the parameters and the buffers stay.
    return ZSTD_isError(ZSTD_DCtx_reset(context_, ZSTD_reset_session_only)) ? STATUS_BAD_DATA
                                                                             : STATUS_OK;
  }
  int Init() {
    context_ = ZSTD_createDCtx();
    if (context_ == nullptr) return STATUS_NO_MEMORY;
    size_t rc = ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kZstdWindowLogLimit);
    return ZSTD_isError(rc) ? STATUS_BAD_DATA : STATUS_OK;
  }
  int Step(const unsigned char** in, size_t* in_size, unsigned char* out, size_t out_size,
           size_t* produced, bool* ended) override {
    ZSTD_inBuffer input = {*in, *in_size, 0};
    ZSTD_outBuffer output = {out, out_size, 0};
    size_t rc = ZSTD_decompressStream(context_, &output, &input);
    *in += input.pos;
    *in_size -= input.pos;
    *produced = output.pos;
    *ended = false;
    if (ZSTD_isError(rc)) {
      return ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation ? STATUS_NO_MEMORY
                                                                     : STATUS_BAD_DATA;
    }
    *ended = rc == 0;  // the frame is decoded, checked and flushed
    return STATUS_OK;
  }

 private:
  ZSTD_DCtx* context_ = nullptr;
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

int ItemDecoder::Create(ItemCodec codec, ItemDecoder** decoder) {
  *decoder = nullptr;
  switch (codec) {
    case ItemCodec::kBzip2: return Make<Bzip2Decoder>(decoder);
    case ItemCodec::kXz: return Make<XzDecoder>(decoder);
    case ItemCodec::kZstd: return Make<ZstdDecoder>(decoder);
  }
  return STATUS_BAD_DATA;
}
