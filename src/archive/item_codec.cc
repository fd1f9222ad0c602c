#include "archive/item_codec.h"

#include <bzlib.h>
#include <lzma.h>
#include <sys/mman.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams: the level's parameters, to bound them
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/status.h"

bool ParseCodecChoice(const std::string& word, CodecChoice* choice) {
  static const struct {
    const char* name;
    CodecChoice choice;
  } kChoices[] = {{"bzip2", CodecChoice::kBzip2},
                  {"xz", CodecChoice::kXz},
                  {"zstd", CodecChoice::kZstd},
                  {"smallest", CodecChoice::kSmallest}};
  for (const auto& c : kChoices) {
    if (word == c.name) {
      *choice = c.choice;
      return true;
    }
  }
  return false;
}

std::vector<ItemCodec> ChoiceCodecs(CodecChoice choice) {
  switch (choice) {
    case CodecChoice::kBzip2: return {ItemCodec::kBzip2};
    case CodecChoice::kXz: return {ItemCodec::kXz};
    case CodecChoice::kZstd: return {ItemCodec::kZstd};
    case CodecChoice::kSmallest: return {ItemCodec::kZstd, ItemCodec::kXz, ItemCodec::kBzip2};
  }
  return {};
}

bool IsX86Executable(const unsigned char* data, size_t size) {
  // e_ident: "\x7f" "ELF", then the class and byte order; e_machine (16 bits) at offset 18, in
  // the file's byte order: 3 is i386, 62 x86-64.
  if (size < 20 || std::memcmp(data, "\x7f" "ELF", 4) != 0 || data[5] != 1) return false;
  const unsigned machine = data[18] | (unsigned{data[19]} << 8);
  return machine == 3 || machine == 62;
}

namespace {

// Output grows in pieces of 64 KiB to 1 MiB, so that a small result does not touch much more
// memory than it needs.
size_t OutputPiece(size_t input_left) {
  size_t room = input_left / 8;
  if (room < (size_t{64} << 10)) room = size_t{64} << 10;
  if (room > (size_t{1} << 20)) room = size_t{1} << 20;
  return room;
}

// ---- bzip2 ----------------------------------------------------------------------------------

// Allocations of the compressor from this size on are mapped with huge pages.
constexpr size_t kHugeFrom = size_t{1} << 20;
// bzip2 counts input and output in unsigned ints: feed at most this much per call.
constexpr size_t kMaxChunk = size_t{1} << 30;

// Ends the stream on every return.
class Bzip2Stream {
 public:
  Bzip2Stream() { std::memset(&stream_, 0, sizeof stream_); }
  ~Bzip2Stream() {
    if (open_) BZ2_bzCompressEnd(&stream_);
  }
  Bzip2Stream(const Bzip2Stream&) = delete;
  Bzip2Stream& operator=(const Bzip2Stream&) = delete;

  int Open() {
    stream_.bzalloc = Allocate;
    stream_.bzfree = Release;
    int rc = BZ2_bzCompressInit(&stream_, 9, 0, 0);
    if (rc == BZ_MEM_ERROR) return STATUS_NO_MEMORY;
    if (rc != BZ_OK) return STATUS_BAD_DATA;
    open_ = true;
    return STATUS_OK;
  }

  // Compressing stops early, leaving over() true, once the output reaches `limit` bytes.
  void set_limit(size_t limit) { limit_ = limit; }
  bool over() const { return over_; }

  // Runs BZ2_bzCompress with `action` over `size` bytes until the library has taken all of them
  // and, for BZ_FLUSH and BZ_FINISH, has written out everything the action calls for.
  int Run(const unsigned char* data, size_t size, int action, std::vector<unsigned char>* out) {
    // Once BZ_FLUSH or BZ_FINISH is given, the library must see the same remaining input until
    // it is done, and it counts input in an unsigned int: more than 1 GiB goes in with BZ_RUN
    // first.
    while (size > kMaxChunk || (action == BZ_RUN && size > 0)) {
      size_t chunk = size > kMaxChunk ? kMaxChunk : size;
      int status = Step(data, chunk, BZ_RUN, out);
      if (status != STATUS_OK || over_) return status;
      data += chunk;
      size -= chunk;
    }
    if (action == BZ_RUN) return STATUS_OK;
    return Step(data, size, action, out);
  }

 private:
  int Step(const unsigned char* data, size_t size, int action, std::vector<unsigned char>* out) {
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    stream_.avail_in = static_cast<unsigned>(size);
    for (;;) {
      size_t used = out->size();
      size_t room = OutputPiece(stream_.avail_in);
      out->resize(used + room);
      stream_.next_out = reinterpret_cast<char*>(out->data() + used);
      stream_.avail_out = static_cast<unsigned>(room);
      int rc = BZ2_bzCompress(&stream_, action);
      out->resize(used + (room - stream_.avail_out));
      bool done;
      if (action == BZ_RUN) {
        if (rc != BZ_RUN_OK) return Failure(rc);
        done = stream_.avail_in == 0;
      } else if (action == BZ_FLUSH) {
        if (rc != BZ_RUN_OK && rc != BZ_FLUSH_OK) return Failure(rc);
        done = rc == BZ_RUN_OK;  // the block is out
      } else {
        if (rc != BZ_STREAM_END && rc != BZ_FINISH_OK) return Failure(rc);
        done = rc == BZ_STREAM_END;
      }
      if (out->size() >= limit_) {
        over_ = true;
        return STATUS_OK;
      }
      if (done) return STATUS_OK;
    }
  }

  // The compressor's work arrays (about 8 MB at level 9) are sorted all over; large ones get
  // transparent huge pages, which spares page faults and TLB misses. Each block starts with its
  // size so that it can be unmapped.
  static void* Allocate(void*, int count, int size) {
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(size);
    if (bytes < kHugeFrom) {
      auto* p = static_cast<size_t*>(std::malloc(bytes + 16));
      if (p == nullptr) return nullptr;
      p[0] = 0;
      return reinterpret_cast<unsigned char*>(p) + 16;
    }
    const size_t total = bytes + 16;
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    madvise(p, total, MADV_HUGEPAGE);  // only a hint
#endif
    static_cast<size_t*>(p)[0] = total;
    return static_cast<unsigned char*>(p) + 16;
  }

  static void Release(void*, void* block) {
    if (block == nullptr) return;
    void* start = static_cast<unsigned char*>(block) - 16;
    const size_t total = static_cast<size_t*>(start)[0];
    if (total == 0) {
      std::free(start);
    } else {
      munmap(start, total);
    }
  }

  static int Failure(int rc) { return rc == BZ_MEM_ERROR ? STATUS_NO_MEMORY : STATUS_BAD_DATA; }

  bz_stream stream_;
  bool open_ = false;
  size_t limit_ = SIZE_MAX;
  bool over_ = false;
};

int CompressBzip2(const unsigned char* data, size_t size, const ItemCompression& how,
                  std::vector<unsigned char>* out) {
  Bzip2Stream stream;
  stream.set_limit(how.limit);
  int status = stream.Open();
  if (status != STATUS_OK) return status;
  size_t done = 0;
  for (size_t point : how.flush_points) {
    if (point < done || point > size) return STATUS_BAD_DATA;
    if (point == done || point == size) continue;
    status = stream.Run(data + done, point - done, BZ_FLUSH, out);
    if (status != STATUS_OK || stream.over()) return status;
    done = point;
  }
  if (how.flush_points.empty()) {
    // A level-9 block holds at most 900 000 bytes and its output appears once it is full, so
    // the size is checked after each such piece of input; the stream is the same however it
    // is fed.
    constexpr size_t kPiece = 900000;
    while (size - done > kPiece) {
      status = stream.Run(data + done, kPiece, BZ_RUN, out);
      if (status != STATUS_OK || stream.over()) return status;
      done += kPiece;
    }
  }
  return stream.Run(data + done, size - done, BZ_FINISH, out);
}

// ---- xz -------------------------------------------------------------------------------------

constexpr uint32_t kXzSmallestDictionary = 4096;
// A memory budget never shrinks the dictionary below this.
constexpr uint32_t kXzBudgetDictionaryFloor = uint32_t{256} << 10;

// The filter chain for `content` over `size` bytes: BCJ for x86 code, then LZMA2 at 9e (or at
// `preset`, when not 0) with the literal and position settings of the content and the smallest
// sufficient dictionary, halved while the encoder would need more than `budget` bytes (0: no
// bound).
struct XzChain {
  lzma_options_lzma lzma;
  lzma_filter filters[3];

  int Set(XzContent content, size_t size, size_t budget, int preset) {
    const uint32_t level = preset > 0 ? static_cast<uint32_t>(preset) : 9 | LZMA_PRESET_EXTREME;
    if (preset > 9 || lzma_lzma_preset(&lzma, level)) return STATUS_BAD_DATA;
    uint32_t dict = kXzSmallestDictionary;
    while (dict < size && dict < kXzDictionaryLimit) dict *= 2;
    lzma.dict_size = dict;
    switch (content) {
      case XzContent::kGeneral:
      case XzContent::kX86Code:
        break;  // the preset's lc=3 lp=0 pb=2
      case XzContent::kRecords:
        lzma.lc = 0;
        lzma.lp = 2;
        lzma.pb = 2;
        break;
      case XzContent::kSparse:
        lzma.lc = 1;
        lzma.lp = 0;
        lzma.pb = 0;
        break;
    }
    int n = 0;
    if (content == XzContent::kX86Code) filters[n++] = {LZMA_FILTER_X86, nullptr};
    filters[n++] = {LZMA_FILTER_LZMA2, &lzma};
    filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
    while (budget > 0 && lzma.dict_size > kXzBudgetDictionaryFloor &&
           lzma_raw_encoder_memusage(filters) > budget) {
      lzma.dict_size /= 2;
    }
    return STATUS_OK;
  }
};

class XzEncoder {
 public:
  ~XzEncoder() { lzma_end(&stream_); }

  int Open(const lzma_filter* filters) {
    return Check(lzma_stream_encoder(&stream_, filters, LZMA_CHECK_CRC32));
  }
  int Update(const lzma_filter* filters) { return Check(lzma_filters_update(&stream_, filters)); }

  // Feeds `size` bytes and ends with `action` (LZMA_FULL_FLUSH or LZMA_FINISH), run until the
  // library reports its end. Stops early, leaving over() true, once the output reaches `limit`.
  int Run(const unsigned char* data, size_t size, lzma_action action, size_t limit,
          std::vector<unsigned char>* out) {
    // Fed in pieces, so that a limit is noticed before all of a large input has been read.
    // Once the last piece is handed over, the input stays as it is until the action is done.
    constexpr size_t kPiece = size_t{1} << 20;
    size_t left = size;
    stream_.avail_in = 0;
    for (;;) {
      if (stream_.avail_in == 0 && left > 0) {
        const size_t n = std::min(left, kPiece);
        stream_.next_in = data + (size - left);
        stream_.avail_in = n;
        left -= n;
      }
      const size_t used = out->size();
      const size_t room = OutputPiece(stream_.avail_in + left);
      out->resize(used + room);
      stream_.next_out = out->data() + used;
      stream_.avail_out = room;
      lzma_ret rc = lzma_code(&stream_, left > 0 ? LZMA_RUN : action);
      out->resize(used + (room - stream_.avail_out));
      if (rc != LZMA_OK && rc != LZMA_STREAM_END) return Check(rc);
      if (out->size() >= limit) {
        over_ = true;
        return STATUS_OK;
      }
      if (rc == LZMA_STREAM_END && left == 0) return STATUS_OK;
    }
  }
  bool over() const { return over_; }

 private:
  static int Check(lzma_ret rc) {
    if (rc == LZMA_OK || rc == LZMA_STREAM_END) return STATUS_OK;
    return rc == LZMA_MEM_ERROR ? STATUS_NO_MEMORY : STATUS_BAD_DATA;
  }
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool over_ = false;
};

int CompressXz(const unsigned char* data, size_t size, const ItemCompression& how,
               std::vector<unsigned char>* out) {
  std::vector<XzBlock> blocks = how.xz_blocks;
  if (blocks.empty()) blocks.push_back({size, how.content});
  if (blocks.back().end != size) return STATUS_BAD_DATA;
  XzEncoder encoder;
  size_t done = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const XzBlock& block = blocks[i];
    if (block.end < done || block.end > size) return STATUS_BAD_DATA;
    // An empty block (other than a wholly empty input) adds nothing.
    if (block.end == done && !(size == 0 && i + 1 == blocks.size())) continue;
    XzChain chain;
    int status = chain.Set(block.content, block.end - done, how.memory_budget, how.xz_preset);
    if (status == STATUS_OK) status = done == 0 ? encoder.Open(chain.filters)
                                                : encoder.Update(chain.filters);
    if (status != STATUS_OK) return status;
    const bool last = block.end == size;
    status = encoder.Run(data + done, block.end - done, last ? LZMA_FINISH : LZMA_FULL_FLUSH,
                         how.limit, out);
    if (status != STATUS_OK || encoder.over()) return status;
    done = block.end;
    if (last) break;
  }
  return STATUS_OK;
}

// ---- zstd -----------------------------------------------------------------------------------

constexpr int kZstdLevel = 19;

class ZstdContext {
 public:
  ZstdContext() : context_(ZSTD_createCCtx()) {}
  ~ZstdContext() { ZSTD_freeCCtx(context_); }
  ZSTD_CCtx* get() const { return context_; }

 private:
  ZSTD_CCtx* context_;
};

// Bytes the compressor takes with these parameters: zstd's own estimate of its context (window,
// tables, the optimal parser's workspace), plus the long-distance matcher's table.
size_t ZstdTableBytes(const ZSTD_compressionParameters& p, bool long_matching) {
  size_t bytes = ZSTD_estimateCCtxSize_usingCParams(p);
  if (long_matching) bytes += size_t{8} << (p.windowLog - 7);
  return bytes;
}

int CompressZstd(const unsigned char* data, size_t size, const ItemCompression& how,
                 std::vector<unsigned char>* out) {
  ZstdContext context;
  ZSTD_CCtx* cctx = context.get();
  if (cctx == nullptr) return STATUS_NO_MEMORY;
  ZSTD_compressionParameters p =
      ZSTD_getCParams(how.zstd_level > 0 ? how.zstd_level : kZstdLevel, size, 0);
  // A window that holds the whole input, up to the reader's bound, with long distance matching
  // where that reaches beyond the level's own window.
  bool long_matching = false;
  while (p.windowLog < kZstdWindowLogLimit && (size_t{1} << p.windowLog) < size) {
    ++p.windowLog;
    long_matching = true;
  }
  if (how.memory_budget > 0) {
    while (ZstdTableBytes(p, long_matching) > how.memory_budget) {
      if (p.chainLog > 16 && p.chainLog >= p.hashLog) {
        --p.chainLog;
      } else if (p.hashLog > 16) {
        --p.hashLog;
      } else if (p.windowLog > 20) {
        --p.windowLog;
      } else {
        break;
      }
    }
    if (p.chainLog > p.windowLog + 1) p.chainLog = p.windowLog + 1;
  }
  const struct {
    ZSTD_cParameter parameter;
    int value;
  } settings[] = {
      {ZSTD_c_windowLog, static_cast<int>(p.windowLog)},
      {ZSTD_c_chainLog, static_cast<int>(p.chainLog)},
      {ZSTD_c_hashLog, static_cast<int>(p.hashLog)},
      {ZSTD_c_searchLog, static_cast<int>(p.searchLog)},
      {ZSTD_c_minMatch, static_cast<int>(p.minMatch)},
      {ZSTD_c_targetLength, static_cast<int>(p.targetLength)},
      {ZSTD_c_strategy, static_cast<int>(p.strategy)},
      {ZSTD_c_enableLongDistanceMatching, long_matching ? 1 : 0},
      {ZSTD_c_checksumFlag, 1},
      {ZSTD_c_contentSizeFlag, how.state_size ? 1 : 0},
  };
  for (const auto& s : settings) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, s.parameter, s.value))) return STATUS_BAD_DATA;
  }
  if (ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx, size))) return STATUS_BAD_DATA;

  constexpr size_t kPiece = size_t{1} << 20;
  size_t done = 0;
  for (;;) {
    const size_t n = std::min(size - done, kPiece);
    const bool last = done + n == size;
    ZSTD_inBuffer input = {data + done, n, 0};
    size_t rc;
    do {
      const size_t used = out->size();
      const size_t room = std::max(OutputPiece(size - done), ZSTD_CStreamOutSize());
      out->resize(used + room);
      ZSTD_outBuffer output = {out->data() + used, room, 0};
      rc = ZSTD_compressStream2(cctx, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
      out->resize(used + output.pos);
      if (ZSTD_isError(rc)) {
        return ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation ? STATUS_NO_MEMORY
                                                                       : STATUS_BAD_DATA;
      }
      if (out->size() >= how.limit) return STATUS_OK;
    } while (last ? rc != 0 : input.pos < input.size);
    done += n;
    if (last) return STATUS_OK;
  }
}

}  // namespace

int CompressItem(ItemCodec codec, const unsigned char* data, size_t size,
                 const ItemCompression& how, std::vector<unsigned char>* out, bool* fits) {
  static const unsigned char kNothing[1] = {0};
  if (data == nullptr) data = kNothing;
  *fits = false;
  int status;
  try {
    out->clear();
    // A patch of mostly unchanged bytes shrinks a lot; start small and let the vector grow.
    out->reserve(std::min(size / 16 + 1024, how.limit));
    switch (codec) {
      case ItemCodec::kBzip2: status = CompressBzip2(data, size, how, out); break;
      case ItemCodec::kXz: status = CompressXz(data, size, how, out); break;
      case ItemCodec::kZstd: status = CompressZstd(data, size, how, out); break;
      default: status = STATUS_BAD_DATA;
    }
    if (status == STATUS_OK && out->size() < how.limit) {
      *fits = true;
      out->shrink_to_fit();
    } else {
      std::vector<unsigned char>().swap(*out);
    }
  } catch (const std::bad_alloc&) {
    std::vector<unsigned char>().swap(*out);
    status = STATUS_NO_MEMORY;
  }
  return status;
}

int CompressFileItem(CodecChoice choice, const unsigned char* data, size_t size, size_t limit,
                     std::vector<unsigned char>* out, ItemCodec* codec, bool* fits) {
  *fits = false;
  out->clear();
  ItemCompression how;
  how.content = IsX86Executable(data, size) ? XzContent::kX86Code : XzContent::kGeneral;
  how.limit = limit;
  for (ItemCodec c : ChoiceCodecs(choice)) {
    std::vector<unsigned char> item;
    bool smaller = false;
    int status = CompressItem(c, data, size, how, &item, &smaller);
    if (status != STATUS_OK) return status;
    if (smaller) {
      out->swap(item);
      *codec = c;
      *fits = true;
      how.limit = out->size();
    }
  }
  return STATUS_OK;
}
