#include "archive/update_archive.h"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "common/status.h"

UpdateArchive update_archive;

namespace {
constexpr int kChunkSize = 8192;  // one chunk of stored bytes in, one chunk of output out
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

int UpdateArchive::Extract(const char* name, const char* path) {
  if (!archive_) return STATUS_READ_ERROR;
  const TovItem* item = archive_lookup(archive_, name);
  if (!item) return STATUS_READ_ERROR;

  int fd = creat(path, static_cast<mode_t>(item->flags));
  if (fd == -1) return STATUS_WRITE_ERROR;
  FILE* out = fdopen(fd, "wb");
  if (!out) {
    close(fd);
    return STATUS_WRITE_ERROR;
  }
  int status = DecompressItem(item, out);
  // Closing writes the last buffered bytes; a failure there leaves a short file.
  if (std::fclose(out) != 0 && status == STATUS_OK) status = STATUS_WRITE_ERROR;
  return status;
}

int UpdateArchive::DecompressItem(const TovItem* item, FILE* out) {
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
    if (produced > 0 && std::fwrite(out_buf, produced, 1, out) != 1) {
      status = STATUS_WRITE_ERROR;
      break;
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
