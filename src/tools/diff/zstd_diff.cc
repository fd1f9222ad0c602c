#include "tools/diff/zstd_diff.h"

#define ZSTD_STATIC_LINKING_ONLY  // the magicless frame format, ZSTD_getCParams
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common/status.h"
#include "patch/crc32.h"
#include "patch/patch_format.h"

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// The levels tried: the strongest, and for a small file lower ones too, whose parameters now and
// then parse a few KB into fewer bytes (on the corpus's files below 16 KiB, 0.2% less in all).
constexpr int kLevels[] = {22, 17, 15, 12, 9, 6, 3};
// Below this size of the new file every level of kLevels is tried; above it only the first.
constexpr size_t kAllLevelsBelow = size_t{64} << 10;

// One frame at `level` into `frame` (capacity its size); its length, or 0 when it did not fit or
// failed (*status tells which).
size_t CompressFrame(ZSTD_CCtx* cctx, int level, int window_log, const unsigned char* old_data,
                     size_t old_size, const unsigned char* new_data, size_t new_size,
                     unsigned char* frame, size_t capacity, int* status) {
  *status = STATUS_OK;
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  ZSTD_compressionParameters p = ZSTD_getCParams(level, new_size, old_size);
  // The window holds both files, so that every match reaches the whole old file; the tables stay
  // within the window's size (a match finder needs no more for inputs this small).
  p.windowLog = static_cast<unsigned>(window_log);
  if (p.chainLog > p.windowLog) p.chainLog = p.windowLog;
  if (p.hashLog > p.windowLog - 1) p.hashLog = p.windowLog - 1;
  // The tables: 4 bytes an entry of each.
  const uint64_t budget = 4 * uint64_t{old_size} + new_size + (uint64_t{10} << 20);
  while ((uint64_t{4} << p.chainLog) + (uint64_t{4} << p.hashLog) > budget &&
         p.chainLog > ZSTD_CHAINLOG_MIN + 1) {
    --p.chainLog;
    if (p.hashLog > p.chainLog - 1) p.hashLog = p.chainLog - 1;
  }
  static const unsigned char kNothing[1] = {0};
  const struct {
    ZSTD_cParameter name;
    int value;
  } settings[] = {
      {ZSTD_c_format, ZSTD_f_zstd1_magicless},
      {ZSTD_c_windowLog, static_cast<int>(p.windowLog)},
      {ZSTD_c_chainLog, static_cast<int>(p.chainLog)},
      {ZSTD_c_hashLog, static_cast<int>(p.hashLog)},
      {ZSTD_c_searchLog, static_cast<int>(p.searchLog)},
      {ZSTD_c_minMatch, static_cast<int>(p.minMatch)},
      {ZSTD_c_targetLength, static_cast<int>(p.targetLength)},
      {ZSTD_c_strategy, static_cast<int>(p.strategy)},
      {ZSTD_c_checksumFlag, 0},
      {ZSTD_c_contentSizeFlag, 0},
      {ZSTD_c_dictIDFlag, 0},
  };
  for (const auto& s : settings) {
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, s.name, s.value))) {
      *status = STATUS_BAD_DATA;
      return 0;
    }
  }
  if (ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, old_size > 0 ? old_data : kNothing, old_size))) {
    *status = STATUS_BAD_DATA;
    return 0;
  }
  const size_t n =
      ZSTD_compress2(cctx, frame, capacity, new_size > 0 ? new_data : kNothing, new_size);
  if (ZSTD_isError(n)) {
    if (ZSTD_getErrorCode(n) == ZSTD_error_memory_allocation) *status = STATUS_NO_MEMORY;
    else if (ZSTD_getErrorCode(n) != ZSTD_error_dstSize_tooSmall) *status = STATUS_BAD_DATA;
    return 0;
  }
  return n;
}

}  // namespace

int MakeZstdDiffItem(const unsigned char* old_data, size_t old_size,
                     const unsigned char* new_data, size_t new_size, size_t limit,
                     std::vector<unsigned char>* item, bool* fits) {
  item->clear();
  *fits = false;
  if (old_size > UINT32_MAX || new_size > UINT32_MAX) return STATUS_BAD_DATA;
  const int window_log = ZstdDiffWindowLog(old_size, new_size);
  if (window_log > ZSTD_WINDOWLOG_MAX) return STATUS_OK;
  std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  if (!context) return STATUS_NO_MEMORY;
  const uint32_t old_crc = ComputeCrc32(old_data, static_cast<uint32_t>(old_size));
  const uint32_t new_crc = ComputeCrc32(new_data, static_cast<uint32_t>(new_size));
  try {
    // The longest frame that can still win: `limit` less the shortest header.
    const size_t least_header = kZstdDiffTagSize + 4 + 4 + 2;
    if (limit <= least_header) return STATUS_OK;
    const size_t room = std::min(limit - least_header, ZSTD_compressBound(new_size));
    std::vector<unsigned char> frame(room);
    std::vector<unsigned char> best;
    for (int level : kLevels) {
      int status = STATUS_OK;
      const size_t n = CompressFrame(context.get(), level, window_log, old_data, old_size,
                                     new_data, new_size, frame.data(), frame.size(), &status);
      if (status != STATUS_OK) return status;
      if (n > 0 && (best.empty() || n < best.size())) best.assign(frame.data(), frame.data() + n);
      if (new_size >= kAllLevelsBelow) break;
    }
    if (best.empty()) return STATUS_OK;
    unsigned char header[kMaxZstdDiffPrefix];
    const size_t header_length =
        WriteZstdDiffPrefix(static_cast<uint32_t>(old_size), old_crc,
                            static_cast<uint32_t>(new_size), new_crc, header);
    if (header_length + best.size() >= limit) return STATUS_OK;
    item->reserve(header_length + best.size());
    item->assign(header, header + header_length);
    item->insert(item->end(), best.begin(), best.end());
    *fits = true;
  } catch (const std::bad_alloc&) {
    item->clear();
    return STATUS_NO_MEMORY;
  }
  return STATUS_OK;
}
