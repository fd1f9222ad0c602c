/*
 * Hashes a package once in chunks, then serves it as a stdio stream whose bytes are read again and
 * compared with those hashes. Scan or ScanBytes has to run before OpenStream, because they set the
 * descriptor, the size and the chunk digests that the stream works from. Reads arrive in
 * CookieRead, which has Load bring in the chunk under position_ and copies out of chunk_ only once
 * its digest has matched. The stream keeps a pointer to the object, so the object must outlive it.
 */
#include "signature/verified_package.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/io.h"
#include "common/status.h"

namespace {

void ChunkDigest(const unsigned char* data, size_t size, unsigned char* digest) {
  crypto_generichash(digest, VerifiedPackage::kDigestSize, data, size, nullptr, 0);
}

}  // namespace

int VerifiedPackage::Scan(int fd, off_t size, unsigned char prehash[64],
                          unsigned char package_digest[32]) {
  fd_.reset(fd);
  size_ = size;
  position_ = 0;
  chunk_index_ = -1;
  tampered_ = false;
  if (sodium_init() < 0) return STATUS_READ_ERROR;
  // Rounds up, so the last chunk may be short: 65537 bytes give (65537 + 65535) / 65536 = 2
  // chunks, and an empty file gives none.
  const size_t chunks = static_cast<size_t>((size + static_cast<off_t>(kChunkSize) - 1) /
                                            static_cast<off_t>(kChunkSize));
  digests_.assign(chunks * kDigestSize, 0);
  chunk_.resize(kChunkSize);
  // Two states are needed because BLAKE2b mixes the output length into its hash: the 32-byte
  // digest is not the front of the 64-byte one.
  crypto_generichash_state whole, identity;
  crypto_generichash_init(&whole, nullptr, 0, 64);
  crypto_generichash_init(&identity, nullptr, 0, 32);
  for (size_t i = 0; i < chunks; ++i) {
    const off_t start = static_cast<off_t>(i * kChunkSize);
    const size_t length = static_cast<size_t>(
        size - start < static_cast<off_t>(kChunkSize) ? size - start : static_cast<off_t>(kChunkSize));
    size_t done = 0;
    while (done < length) {
      ssize_t n = pread(fd, chunk_.data() + done, length - done, start + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return STATUS_READ_ERROR;  // shorter than it was: read as failing
      done += static_cast<size_t>(n);
    }
    crypto_generichash_update(&whole, chunk_.data(), length);
    crypto_generichash_update(&identity, chunk_.data(), length);
    // Taken from the same buffer as the two running hashes, so the chunk digests vouch for exactly
    // the bytes that the prehash covers.
    ChunkDigest(chunk_.data(), length, &digests_[i * kDigestSize]);
  }
  crypto_generichash_final(&whole, prehash, 64);
  crypto_generichash_final(&identity, package_digest, 32);
  return STATUS_OK;
}

int VerifiedPackage::ScanBytes(int fd, const unsigned char* data, size_t size,
                               unsigned char package_digest[32]) {
  fd_.reset(fd);
  size_ = static_cast<off_t>(size);
  position_ = 0;
  chunk_index_ = -1;
  tampered_ = false;
  if (sodium_init() < 0) return STATUS_READ_ERROR;
  const size_t chunks = (size + kChunkSize - 1) / kChunkSize;
  digests_.assign(chunks * kDigestSize, 0);
  chunk_.resize(kChunkSize);
  for (size_t i = 0; i < chunks; ++i) {
    const size_t length = size - i * kChunkSize < kChunkSize ? size - i * kChunkSize : kChunkSize;
    // Hashes the caller's bytes and not the file's, so a file that already differs from them fails
    // later in Load.
    ChunkDigest(data + i * kChunkSize, length, &digests_[i * kDigestSize]);
  }
  crypto_generichash(package_digest, 32, data, size, nullptr, 0);
  return STATUS_OK;
}

bool VerifiedPackage::Load(off_t index) {
  if (index == chunk_index_) return true;
  // chunk_ is about to be overwritten; a failed load must not leave the old index naming its
  // contents.
  chunk_index_ = -1;
  const off_t start = index * static_cast<off_t>(kChunkSize);
  const size_t length = static_cast<size_t>(
      size_ - start < static_cast<off_t>(kChunkSize) ? size_ - start : static_cast<off_t>(kChunkSize));
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd_.get(), chunk_.data() + done, length - done, start + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  unsigned char digest[kDigestSize];
  ChunkDigest(chunk_.data(), done, digest);
  // A read error or a shortened file ends the loop early and is treated like a changed digest.
  if (done != length ||
      std::memcmp(digest, &digests_[static_cast<size_t>(index) * kDigestSize], kDigestSize) != 0) {
    tampered_ = true;
    return false;
  }
  chunk_index_ = index;
  return true;
}

ssize_t VerifiedPackage::CookieRead(void* cookie, char* buffer, size_t size) {
  auto* self = static_cast<VerifiedPackage*>(cookie);
  size_t copied = 0;
  // Stops at the scanned size, so bytes appended to the file later are not served; a position at
  // or past the end returns 0, which is end of file.
  while (copied < size && self->position_ < self->size_) {
    const off_t index = self->position_ / static_cast<off_t>(kChunkSize);
    if (!self->Load(index)) {
      errno = EIO;
      return -1;
    }
    const off_t start = index * static_cast<off_t>(kChunkSize);
    const size_t offset = static_cast<size_t>(self->position_ - start);
    const off_t end = start + static_cast<off_t>(kChunkSize) < self->size_
                          ? start + static_cast<off_t>(kChunkSize)
                          : self->size_;
    // With size_ 100000, position_ 65530 and a request for 4096 bytes, the first round copies the
    // 6 bytes left in chunk 0 and the second takes 4090 from chunk 1.
    size_t n = static_cast<size_t>(end - self->position_);
    if (n > size - copied) n = size - copied;
    std::memcpy(buffer + copied, self->chunk_.data() + offset, n);
    copied += n;
    self->position_ += static_cast<off_t>(n);
  }
  return static_cast<ssize_t>(copied);
}

int VerifiedPackage::CookieSeek(void* cookie, off64_t* offset, int whence) {
  auto* self = static_cast<VerifiedPackage*>(cookie);
  off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->position_ : self->size_;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  const off64_t target = base + *offset;
  if (target < 0) {
    errno = EINVAL;
    return -1;
  }
  // Seeking reads nothing and may go past the end; the next CookieRead picks the chunk from the
  // new position.
  self->position_ = static_cast<off_t>(target);
  *offset = target;
  return 0;
}

int VerifiedPackage::CookieClose(void* cookie) {
  auto* self = static_cast<VerifiedPackage*>(cookie);
  return self->fd_.reset();
}

FILE* VerifiedPackage::OpenStream() {
  // The stream starts at position_, which the scans set to 0. Streams opened on one object would
  // share that position and the chunk buffer.
  cookie_io_functions_t functions = {CookieRead, nullptr, CookieSeek, CookieClose};
  return fopencookie(this, "rb", functions);
}
