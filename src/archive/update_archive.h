// The process-wide holder of the open update package, and the reading of its items: each item is
// one bzip2, xz or zstd stream (item_format.h), told apart by its magic and decompressed as it
// is read, with bounded memory, into a file, a descriptor or memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "archive/item_decoder.h"
#include "archive/item_format.h"
#include "archive/tov_archive.h"
#include "common/guards.h"
#include "common/io.h"

class UpdateArchive {
 public:
  UpdateArchive() = default;
  ~UpdateArchive();
  UpdateArchive(const UpdateArchive&) = delete;
  UpdateArchive& operator=(const UpdateArchive&) = delete;

  // Opens the archive at `path`, first closing one already held. STATUS_READ_ERROR when it
  // cannot be opened; nothing is held then.
  [[nodiscard]] int Open(const char* path);
  // Like Open, for an archive already open as `stream` (binary reading) or as the descriptor `fd`
  // (reading), read from the start of the file. Takes the stream or descriptor over: it is
  // closed with the archive, or at once when the open fails.
  [[nodiscard]] int OpenStream(FILE* stream);
  [[nodiscard]] int OpenFd(int fd);
  // Closes the held archive, if any.
  void Close();

  // Decompresses the item called `name` into a file at `path`, created with the item's flags as
  // its mode (truncated, keeping its mode, if it exists). STATUS_READ_ERROR when no archive is
  // held or no item has the name (the path is not touched then), STATUS_WRITE_ERROR when the
  // file cannot be created or written, STATUS_BAD_DATA when the data is not a complete stream of
  // a known codec within its memory bounds; the output written so far stays on failure. A
  // stored item (item_format.h), which only a KTDIFZ patch is, is such data too, unless
  // `with_stored` (the tools' extraction, which writes it as it stands): a file the updater adds
  // is always a compressed stream, whose own checks it passes.
  [[nodiscard]] int Extract(const char* name, const char* path, bool with_stored = false);
  // Decompresses the item called `name` into the open descriptor `fd`, from its current position.
  // The same results as Extract. `progress`, when given, is told the stored bytes taken of the
  // item's stored length, about every MiB of output and once at the stream's end.
  [[nodiscard]] int ExtractToFd(const char* name, int fd, ProgressObserver* progress = nullptr,
                                bool with_stored = false);
  // The item's flags (permission bits). STATUS_READ_ERROR when there is no such item.
  [[nodiscard]] int ItemFlags(const char* name, unsigned* flags) const;

  // Decompresses the start of the item into `buffer`: up to `size` bytes, *got tells how many
  // (fewer only when the data is shorter). Only as much of the stream is decoded as needed.
  // This, ReadItemExactly, CheckItem and StatedItemSize, which read patches, take stored items
  // too; the other readers refuse them (STATUS_BAD_DATA).
  [[nodiscard]] int ReadItemPrefix(const char* name, void* buffer, size_t size, size_t* got);
  // Decompresses the whole item into `buffer`, whose `size` must be exactly the item's
  // decompressed size: STATUS_BAD_DATA when the data is shorter or longer. `progress` as for
  // ExtractToFd.
  [[nodiscard]] int ReadItemExactly(const char* name, void* buffer, size_t size,
                                    ProgressObserver* progress = nullptr);
  // The item's decompressed size as its stream states it, found without decoding the data: a
  // zstd frame's content size, or the size that an xz stream's index records. *known is false
  // when the stream states none (bzip2 never does; a zstd frame may leave it out; an xz stream
  // with bytes after it cannot be read from its end). *stored is the item's stored length.
  // STATUS_READ_ERROR when there is no such item.
  [[nodiscard]] int StatedItemSize(const char* name, uint64_t* size, bool* known,
                                   uint64_t* stored);
  // Decompresses the whole item without keeping anything, and tells its decompressed size: whether
  // it is sound (a dry run's check). The same results as Extract.
  [[nodiscard]] int CheckItem(const char* name, uint64_t* size);
  // Decompresses the whole item into a new malloc'd buffer with a NUL after its `*size` bytes.
  // Data longer than `limit` bytes is refused with STATUS_BAD_DATA as soon as it is met, so a
  // small item cannot make the caller hold more than `limit` bytes.
  [[nodiscard]] int ReadItemBounded(const char* name, size_t limit, MallocBuffer<char>* out,
                                    size_t* size);

  // Where decompressed bytes go: Write takes each piece in order and returns STATUS_OK to go on,
  // kStop to end the reading early (successfully), or a failure status. A sink that offers Room
  // has the next piece decoded straight into it (Write is then called with that very pointer).
  class Sink {
   public:
    static constexpr int kStop = -1;
    virtual ~Sink() = default;
    virtual char* Room(size_t* size) {
      *size = 0;
      return nullptr;
    }
    virtual int Write(const char* data, size_t size) = 0;
    // A sink that takes exactly one buffer's worth may offer the whole buffer: the stream is
    // then decoded into it from start to end (and Write told of each piece in place), so that
    // the decoder needs no window of its own. Null when it does not.
    virtual char* Whole(size_t* size) {
      *size = 0;
      return nullptr;
    }
  };
  // Decompresses the item called `name` into `sink`, piece by piece, until the stream ends or the
  // sink stops it. STATUS_READ_ERROR when there is no such item, STATUS_BAD_DATA as for Extract,
  // or the failure status that the sink returned.
  [[nodiscard]] int ReadItemInto(const char* name, Sink* sink);

 private:
  // Streams `item`'s stored bytes through the decoder of the codec its magic names into `sink`,
  // up to the end of the first compressed stream (or zstd frame), or until the sink stops it.
  // `progress` (may be null) as for ExtractToFd.
  int DecompressItem(const TovItem* item, Sink* sink, ProgressObserver* progress = nullptr,
                     bool with_stored = false);
  // ExtractToFd for an item that decodes to much: the item is decoded on a helper thread into one
  // buffer while this thread writes the one filled before, so that decoding and writing overlap.
  // The same results as ExtractToFd. False in *ran (and nothing done) when no thread can be had.
  int ExtractOverlapped(const TovItem* item, int fd, ProgressObserver* progress, bool* ran);
  // The size that the xz stream filling `item` records in its index, read from its end: false
  // when the item does not end with a sound stream footer and index.
  bool XzStatedSize(const TovItem* item, uint64_t* size);
  // Looks `name` up: STATUS_READ_ERROR when no archive is held or no item has the name.
  int Find(const char* name, const TovItem** item) const;
  // A decoder of `codec` ready for a new stream: made once, then reset for each item.
  int DecoderFor(ItemCodec codec, ItemDecoder** decoder);

  TovArchive* archive_ = nullptr;
  // Kept from one item to the next, so that an update of many small items does not allocate
  // the decoders' state and the buffers again for each.
  ItemDecoder* decoders_[kItemCodecCount] = {};
  MallocBuffer<unsigned char> in_buf_;
  MallocBuffer<unsigned char> out_buf_;
};

extern UpdateArchive update_archive;
