// Streaming decoders of archive items, one per codec (item_format.h), each with bounded memory:
// bzip2 as the format bounds it, xz and zstd within the limits of item_format.h.
#pragma once

#include <cstddef>

#include "archive/item_format.h"

class ItemDecoder {
 public:
  virtual ~ItemDecoder() = default;

  // A decoder of `codec` in *decoder (null on failure). STATUS_NO_MEMORY when it cannot be made.
  static int Create(ItemCodec codec, ItemDecoder** decoder);

  // Decodes from `*in` (`*in_size` bytes, advanced past what was taken) into `out` (`out_size`
  // bytes, at least 1), stores the number of bytes written in `*produced` and sets `*ended` once
  // the stream's end has been decoded (and checked). STATUS_OK, STATUS_BAD_DATA for data that
  // is not a valid stream or asks for more memory than the bounds allow, STATUS_NO_MEMORY.
  // A call that neither takes input nor produces output while the stream has not ended means
  // that it needs more input.
  virtual int Step(const unsigned char** in, size_t* in_size, unsigned char* out,
                   size_t out_size, size_t* produced, bool* ended) = 0;

  // Decodes as Step does, into `buffer[*pos, size)`, and advances `*pos` by what it wrote. The
  // whole stream is decoded into this one buffer: every call of the stream passes the same
  // `buffer` and `size`, and nothing but these calls moves `*pos`. A decoder may then keep no
  // window of its own (zstd refers to the buffer instead), so that memory holds the output once.
  // Output beyond `size` is STATUS_BAD_DATA.
  virtual int StepWithin(const unsigned char** in, size_t* in_size, unsigned char* buffer,
                         size_t size, size_t* pos, bool* ended);

  // Readies the decoder for a new stream, keeping what it has allocated where it can (xz and
  // zstd reuse their buffers, except that zstd lets go of a window larger than a few MiB, so that
  // a large item decoded earlier does not weigh on every later one). STATUS_NO_MEMORY or STATUS_BAD_DATA when it cannot.
  virtual int Reset() = 0;
};
