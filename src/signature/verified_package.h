// A signed package that is read only through the bytes that were verified. The file's owner may
// write into it after its signature has been checked (same inode, same length), so checking it
// once and reading it again later proves nothing; here every byte that reaches the archive reader
// comes from a chunk whose digest, taken in the pass that was checked, it still matches.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <vector>

#include "common/guards.h"

class VerifiedPackage {
 public:
  static constexpr size_t kChunkSize = 64 * 1024;
  static constexpr size_t kDigestSize = 32;  // BLAKE2b-256 of each chunk

  // Takes the package open at `fd` (a regular file of `size` bytes) and reads it once, from the
  // start to `size`: the BLAKE2b-512 digest of its bytes in `prehash` (what minisign's default
  // form signs), the BLAKE2b-256 digest that identifies the package in `package_digest`, and the
  // digest of each chunk. STATUS_READ_ERROR when it cannot be read.
  [[nodiscard]] int Scan(int fd, off_t size, unsigned char prehash[64],
                         unsigned char package_digest[32]);
  // The same for a package whose bytes, all of them, have been read and checked already (the
  // legacy form signs the bytes themselves): the digests are taken from `data`.
  [[nodiscard]] int ScanBytes(int fd, const unsigned char* data, size_t size,
                              unsigned char package_digest[32]);

  // A stream (binary reading, seekable) over the package that hands out only verified bytes. A
  // chunk that no longer matches its digest makes the read fail (EIO) and marks the package as
  // tampered with. The stream takes the descriptor over; closing it closes the descriptor. Null
  // when no stream can be made.
  FILE* OpenStream();
  // Whether a read met a chunk that changed after the scan.
  bool tampered() const { return tampered_; }

 private:
  // Makes chunk `index` the current one, read anew and checked. False when it does not match.
  bool Load(off_t index);
  static ssize_t CookieRead(void* cookie, char* buffer, size_t size);
  static int CookieSeek(void* cookie, off64_t* offset, int whence);
  static int CookieClose(void* cookie);

  UniqueFd fd_;
  off_t size_ = 0;
  off_t position_ = 0;
  std::vector<unsigned char> digests_;  // kDigestSize bytes per chunk
  std::vector<unsigned char> chunk_;    // the current chunk, verified
  off_t chunk_index_ = -1;
  bool tampered_ = false;
};
