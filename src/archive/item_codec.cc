#include "archive/item_codec.h"

#include <bzlib.h>
#include <lzma.h>
#include <sys/mman.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams: the level's parameters, to bound them
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <system_error>
#include <thread>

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

// Work arrays that one thread's bzip2 streams, one after another, take over from each other
// instead of mapping (and faulting in) fresh ones each time; freed when it goes.
class Bzip2Arena {
 public:
  Bzip2Arena() = default;
  ~Bzip2Arena();
  Bzip2Arena(const Bzip2Arena&) = delete;
  Bzip2Arena& operator=(const Bzip2Arena&) = delete;
  // A block of `bytes` given back before, or null.
  void* Take(size_t bytes) {
    for (size_t i = 0; i < free_.size(); ++i) {
      if (free_[i].first == bytes) {
        void* block = free_[i].second;
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
        return block;
      }
    }
    return nullptr;
  }
  // Keeps `block` of `bytes`; false when it cannot (then the caller frees it).
  bool Keep(size_t bytes, void* block) {
    try {
      free_.emplace_back(bytes, block);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

 private:
  std::vector<std::pair<size_t, void*>> free_;
};

// Ends the stream on every return.
class Bzip2Stream {
 public:
  // Work arrays come from and go back to `arena` when there is one.
  explicit Bzip2Stream(Bzip2Arena* arena = nullptr) : arena_(arena) {
    std::memset(&stream_, 0, sizeof stream_);
  }
  ~Bzip2Stream() {
    if (open_) BZ2_bzCompressEnd(&stream_);
  }
  Bzip2Stream(const Bzip2Stream&) = delete;
  Bzip2Stream& operator=(const Bzip2Stream&) = delete;

  int Open() {
    stream_.bzalloc = Allocate;
    stream_.bzfree = Release;
    stream_.opaque = arena_;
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
  // transparent huge pages, which spares page faults and TLB misses. Each block starts with the
  // size of its mapping (0 when malloc'd), so that it can be unmapped, and the size asked for.
  static void* Allocate(void* opaque, int count, int size) {
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(size);
    if (opaque != nullptr) {
      void* kept = static_cast<Bzip2Arena*>(opaque)->Take(bytes);
      if (kept != nullptr) return kept;
    }
    if (bytes < kHugeFrom) {
      auto* p = static_cast<size_t*>(std::malloc(bytes + 16));
      if (p == nullptr) return nullptr;
      p[0] = 0;
      p[1] = bytes;
      return reinterpret_cast<unsigned char*>(p) + 16;
    }
    const size_t total = bytes + 16;
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    madvise(p, total, MADV_HUGEPAGE);  // only a hint
#endif
    static_cast<size_t*>(p)[0] = total;
    static_cast<size_t*>(p)[1] = bytes;
    return static_cast<unsigned char*>(p) + 16;
  }

 public:
  static void Release(void* opaque, void* block) {
    if (block == nullptr) return;
    void* start = static_cast<unsigned char*>(block) - 16;
    if (opaque != nullptr &&
        static_cast<Bzip2Arena*>(opaque)->Keep(static_cast<size_t*>(start)[1], block)) {
      return;
    }
    const size_t total = static_cast<size_t*>(start)[0];
    if (total == 0) {
      std::free(start);
    } else {
      munmap(start, total);
    }
  }

 private:

  static int Failure(int rc) { return rc == BZ_MEM_ERROR ? STATUS_NO_MEMORY : STATUS_BAD_DATA; }

  Bzip2Arena* arena_;
  bz_stream stream_;
  bool open_ = false;
  size_t limit_ = SIZE_MAX;
  bool over_ = false;
};

Bzip2Arena::~Bzip2Arena() {
  for (const auto& kept : free_) Bzip2Stream::Release(nullptr, kept.second);
}

int CompressBzip2Serial(const unsigned char* data, size_t size, const ItemCompression& how,
                        std::vector<unsigned char>* out, Bzip2Arena* arena = nullptr) {
  Bzip2Stream stream(arena);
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

// ---- bzip2 on threads -----------------------------------------------------------------------
//
// Compressed blocks are independent: a block compressed as a stream of its own has the same bits
// as within the whole stream. So the blocks are compressed on several threads, each as a stream
// of its own, and spliced: the stream header, the blocks (bit strings, not whole bytes), then the
// end mark and the checksum of the whole stream, which over blocks 1 to n is the XOR of each
// block's CRC rotated left by the number of blocks after it. Where libbzip2 starts each block
// follows from its first stage (Bzip2BlockStarts).

// libbzip2's block at level 9 ends before a byte of input once it holds this many symbols of its
// first stage.
constexpr size_t kBzip2BlockSymbols = 100000 * 9 - 19;
// The bits that end a stream: a 48-bit mark, then the 32-bit combined CRC.
constexpr uint64_t kBzip2EndMark = 0x177245385090ull;
// Inputs below this size are compressed on one thread.
constexpr size_t kThreadedBzip2From = size_t{256} << 10;

// Appends to `starts` the offsets in [begin, end) where libbzip2 starts its blocks when a flush
// (or the stream's end) follows `end`. Its first stage stores a run of 4 to 255 equal bytes as 4
// bytes and a count (shorter runs as they are), a run at most 255 bytes long; a block is full
// once it holds kBzip2BlockSymbols symbols before the next byte is added, and the run still open
// then, not yet stored, begins the next block. A flush closes the last run and the block.
void Bzip2BlockStarts(const unsigned char* data, size_t begin, size_t end,
                      std::vector<size_t>* starts) {
  if (begin >= end) return;
  starts->push_back(begin);
  size_t symbols = 0;
  unsigned run_byte = 256;  // none
  unsigned run = 0;
  size_t run_start = begin;
  auto stored = [](unsigned length) -> size_t { return length <= 3 ? length : 5; };
  for (size_t i = begin; i < end; ++i) {
    if (symbols >= kBzip2BlockSymbols) {
      starts->push_back(run_start);
      symbols = 0;
    }
    const unsigned b = data[i];
    if (b != run_byte && run == 1) {
      ++symbols;
      run_byte = b;
      run_start = i;
    } else if (b != run_byte || run == 255) {
      if (run_byte < 256) symbols += stored(run);
      run_byte = b;
      run = 1;
      run_start = i;
    } else {
      ++run;
    }
  }
}

// The bits [begin, end) of `data`, most significant bit of each byte first, as bzip2 writes them.
uint64_t Bits(const unsigned char* data, size_t begin, unsigned count) {
  uint64_t v = 0;
  for (unsigned k = 0; k < count; ++k) {
    const size_t bit = begin + k;
    v = (v << 1) | ((data[bit >> 3] >> (7 - (bit & 7))) & 1u);
  }
  return v;
}

// One block compressed as a stream of its own: where its bits end and its CRC.
struct Bzip2Piece {
  std::vector<unsigned char> stream;
  size_t blocks_end = 0;  // bit offset of the end mark; the block starts at bit 32
  uint32_t crc = 0;
  int status = STATUS_OK;
};

// Finds the end mark of `piece`'s stream: the last 80 bits before the zero bits that fill its
// last byte. False when the stream does not end as bzip2 ends one, or could end in two ways.
bool FindBzip2End(Bzip2Piece* piece) {
  const std::vector<unsigned char>& s = piece->stream;
  if (s.size() < 4 + 10 || std::memcmp(s.data(), "BZh9", 4) != 0) return false;
  const size_t bits = s.size() * 8;
  int found = -1;
  for (unsigned pad = 0; pad < 8; ++pad) {
    const size_t mark = bits - pad - 80;
    if (mark < 32 || Bits(s.data(), mark, 48) != kBzip2EndMark) continue;
    if (pad > 0 && Bits(s.data(), bits - pad, pad) != 0) continue;
    if (found >= 0) return false;
    found = static_cast<int>(pad);
  }
  if (found < 0) return false;
  piece->blocks_end = bits - static_cast<size_t>(found) - 80;
  piece->crc = static_cast<uint32_t>(Bits(s.data(), piece->blocks_end + 48, 32));
  return true;
}

// Appends bits to a byte vector, most significant first.
class BitAppender {
 public:
  explicit BitAppender(std::vector<unsigned char>* out) : out_(out) {}
  void Put(uint64_t value, unsigned count) {
    while (count > 0) {
      const unsigned take = std::min(count, 8u - used_);
      const unsigned shift = count - take;
      const unsigned bits = static_cast<unsigned>((value >> shift) & ((1u << take) - 1));
      if (used_ == 0) out_->push_back(0);
      out_->back() = static_cast<unsigned char>(out_->back() | (bits << (8 - used_ - take)));
      used_ = (used_ + take) & 7;
      count -= take;
    }
  }
  // Bits [begin, end) of `data`; `begin` on a byte boundary.
  void Copy(const unsigned char* data, size_t begin, size_t end) {
    size_t byte = begin >> 3;
    const size_t whole = end >> 3;
    if (used_ == 0) {
      out_->insert(out_->end(), data + byte, data + whole);
      byte = whole;
    }
    for (; byte < whole; ++byte) Put(data[byte], 8);
    const unsigned tail = static_cast<unsigned>(end & 7);
    if (tail > 0) Put(data[whole] >> (8 - tail), tail);
  }

 private:
  std::vector<unsigned char>* out_;
  unsigned used_ = 0;  // bits used in the last byte
};

// Joins every thread it holds when it goes, on every path.
class JoinedThreads {
 public:
  ~JoinedThreads() {
    for (std::thread& t : threads_) t.join();
  }
  // Starts `body` on a new thread; false when no thread could be made.
  template <typename Body>
  bool Start(Body& body) {
    try {
      threads_.emplace_back(std::ref(body));
      return true;
    } catch (const std::system_error&) {
      return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

 private:
  std::vector<std::thread> threads_;
};

// CompressBzip2 on up to `how.threads` threads: each block (Bzip2BlockStarts) as a stream of its
// own (CompressBzip2Serial), then spliced. `*done` is false, with nothing written, when the input
// is too small for it or a stream could not be spliced; the caller then compresses it on one
// thread. Memory: a compressor's work arrays per thread, the blocks' streams and the result.
int CompressBzip2Threaded(const unsigned char* data, size_t size, const ItemCompression& how,
                          std::vector<unsigned char>* out, bool* done) {
  *done = false;
  if (size < kThreadedBzip2From) return STATUS_OK;
  std::vector<size_t> starts;
  size_t from = 0;
  for (size_t p : how.flush_points) {
    if (p < from || p > size) return STATUS_BAD_DATA;
    Bzip2BlockStarts(data, from, p, &starts);
    from = p;
  }
  Bzip2BlockStarts(data, from, size, &starts);
  const size_t count = starts.size();
  if (count < 2) return STATUS_OK;
  starts.push_back(size);
  std::vector<Bzip2Piece> pieces(count);
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> bits{32 + 80};  // of the stream: header, blocks so far, end
  std::atomic<bool> stop{false};
  const uint64_t limit_bits = how.limit >= SIZE_MAX / 8 ? UINT64_MAX : uint64_t{how.limit} * 8;
  auto work = [&]() {
    Bzip2Arena arena;
    for (size_t i; !stop.load() && (i = next.fetch_add(1)) < count;) {
      Bzip2Piece& piece = pieces[i];
      try {
        piece.status = CompressBzip2Serial(data + starts[i], starts[i + 1] - starts[i],
                                           ItemCompression(), &piece.stream, &arena);
      } catch (const std::bad_alloc&) {
        piece.status = STATUS_NO_MEMORY;
      }
      if (piece.status == STATUS_OK && !FindBzip2End(&piece)) piece.status = STATUS_BAD_DATA;
      if (piece.status != STATUS_OK) {
        stop.store(true);
        continue;
      }
      // The stream takes at least the bits of the blocks done so far: once they reach the
      // limit, so does the stream, and the rest need not be compressed.
      const uint64_t block_bits = piece.blocks_end - 32;
      if (bits.fetch_add(block_bits) + block_bits + 7 >= limit_bits) stop.store(true);
    }
  };
  {
    JoinedThreads threads;
    const size_t wanted = std::min<size_t>(how.threads, count);
    for (size_t t = 1; t < wanted; ++t) {
      if (!threads.Start(work)) break;
    }
    work();
  }
  for (const Bzip2Piece& piece : pieces) {
    if (piece.status != STATUS_OK) {
      // A stream that does not end as expected is left to the one thread.
      if (piece.status == STATUS_BAD_DATA) return STATUS_OK;
      return piece.status;
    }
  }
  *done = true;
  if (bits.load() + 7 >= limit_bits) {
    // The stream would reach the limit: an output of the limit's size tells CompressItem so.
    out->assign(how.limit, 0);
    return STATUS_OK;
  }
  uint32_t combined = 0;
  for (const Bzip2Piece& piece : pieces) combined = ((combined << 1) | (combined >> 31)) ^ piece.crc;
  out->clear();
  out->reserve(static_cast<size_t>((bits.load() + 7) / 8));
  out->insert(out->end(), {'B', 'Z', 'h', '9'});
  BitAppender appender(out);
  for (const Bzip2Piece& piece : pieces) appender.Copy(piece.stream.data(), 32, piece.blocks_end);
  appender.Put(kBzip2EndMark, 48);
  appender.Put(combined, 32);
  return STATUS_OK;
}

int CompressBzip2(const unsigned char* data, size_t size, const ItemCompression& how,
                  std::vector<unsigned char>* out) {
  if (how.threads > 1) {
    bool done = false;
    int status = CompressBzip2Threaded(data, size, how, out, &done);
    if (status != STATUS_OK || done) return status;
    out->clear();
  }
  return CompressBzip2Serial(data, size, how, out);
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
