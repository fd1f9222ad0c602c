// The process-wide holder of the open update package, and extraction of its items: each item is
// one bzip2 stream, decompressed into a newly created file.
#pragma once

#include <cstdio>

#include "archive/tov_archive.h"

class UpdateArchive {
 public:
  UpdateArchive() = default;
  ~UpdateArchive() { Close(); }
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
  // file cannot be created or written, STATUS_BAD_DATA when the data is not a complete bzip2
  // stream; the output written so far stays on failure.
  [[nodiscard]] int Extract(const char* name, const char* path);

 private:
  // Streams `item`'s stored bytes through the bzip2 decompressor into `out`, up to the end of
  // the first compressed stream.
  int DecompressItem(const TovItem* item, FILE* out);

  TovArchive* archive_ = nullptr;
};

extern UpdateArchive update_archive;
