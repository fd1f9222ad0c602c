/*
 * Reads minisign public keys and signatures and checks a package against them. Key and signature
 * files go through a size-capped read and then a line-by-line parse into fixed-size fields. The
 * key is picked by the id in the signature; VerifySignedStream then checks the global signature
 * first and the package after it, either through its BLAKE2b-512 digest or as a whole in memory.
 * Functions that take a `reason` return a status and describe a failure through Fail, and the
 * loaders put the file's name before a parser's text.
 */
#include "signature/signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/guards.h"
#include "common/io.h"
#include "common/status.h"

namespace {

constexpr char kUntrustedPrefix[] = "untrusted comment: ";
constexpr char kTrustedPrefix[] = "trusted comment: ";
constexpr size_t kHashChunkSize = 16384;

// Buffers here are sized with the project's constants while libsodium works with its own, so a
// mismatch must stop the build. The digest only needs a maximum that is large enough, because its
// length is passed to the hash calls.
static_assert(crypto_sign_PUBLICKEYBYTES == kEd25519PublicKeySize, "Ed25519 public key size");
static_assert(crypto_sign_BYTES == kEd25519SignatureSize, "Ed25519 signature size");
static_assert(crypto_generichash_BYTES_MAX >= kBlake2b512Size, "BLAKE2b-512 digest size");

// Writes a reason and returns `status`, so that failures read as one statement.
__attribute__((format(printf, 3, 4))) int Fail(int status, char* reason, const char* format,
                                               ...) {
  // `reason` must have room for kSignatureReasonSize bytes; a longer text is cut and still ends in
  // NUL. The arguments must not point into `reason` itself, so the loaders collect a parser's text
  // in a separate `why`.
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason, kSignatureReasonSize, format, args);
  va_end(args);
  return status;
}

// sodium_init returns 0 the first time, 1 when it was done before and -1 on failure, so repeated
// calls count as success.
bool SodiumReady() { return sodium_init() >= 0; }

// Hands out the lines of a text one by one: each without its "\n" and without a "\r" right
// before it. The last line need not end in "\n".
class LineReader {
 public:
  LineReader(const char* text, size_t size) : cursor_(text), end_(text + size) {}

  // False when the text has no more lines.
  bool Next(const char** line, size_t* size) {
    // A final "\n" leaves the cursor at the end, so no empty line follows it: "a\n" gives just
    // "a", while "a\r\n\nb" gives "a", "" and "b".
    if (cursor_ == end_) return false;
    const char* newline =
        static_cast<const char*>(std::memchr(cursor_, '\n', static_cast<size_t>(end_ - cursor_)));
    const char* stop = newline ? newline : end_;
    *line = cursor_;
    *size = static_cast<size_t>(stop - cursor_);
    if (*size > 0 && cursor_[*size - 1] == '\r') --*size;
    cursor_ = newline ? newline + 1 : end_;
    return true;
  }

 private:
  const char* cursor_;
  const char* end_;
};

bool StartsWith(const char* line, size_t size, const char* prefix) {
  size_t n = std::strlen(prefix);
  // The line is not NUL-terminated, so the length test must come first to keep memcmp inside it.
  return size >= n && std::memcmp(line, prefix, n) == 0;
}

// Decodes a base64 line (standard alphabet, padded, canonical) that must give exactly `size`
// bytes.
bool DecodeExactly(const char* line, size_t line_size, unsigned char* out, size_t size) {
  size_t decoded = 0;
  // With no characters to ignore and no end pointer, libsodium refuses a stray byte, a space
  // included, and anything after the padding. A blob too long for `out` fails in the call; one too
  // short passes it and is caught by `decoded`.
  return sodium_base642bin(out, size, line, line_size, nullptr, &decoded, nullptr,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         decoded == size;
}

// Reads a whole file of at most `max_size` bytes into `buffer` (max_size + 1 bytes): `path`
// relative to `dir_fd`, a symbolic link followed only with `follow`. Only a regular file is read:
// a FIFO or a device is refused at once rather than waited for (EINVAL). Returns 0, or an errno
// value; EFBIG when the file is larger.
int ReadSmallFile(int dir_fd, const char* path, bool follow, char* buffer, size_t max_size,
                  size_t* size) {
  // O_NONBLOCK lets the open of a FIFO return at once, so that the type check below is reached;
  // O_NOCTTY keeps a terminal from becoming the controlling one. O_NOFOLLOW concerns the last path
  // component only: links in the directories before it are still followed.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
  UniqueFd fd(openat(dir_fd, path, flags));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  // One byte more than allowed is asked for, to tell a file of exactly max_size bytes from a
  // larger one: with a limit of 100, reading 101 bytes means EFBIG.
  ssize_t total = ReadFull(fd.get(), buffer, max_size + 1);
  if (total < 0) return errno;
  if (static_cast<size_t>(total) > max_size) return EFBIG;
  *size = static_cast<size_t>(total);
  return 0;
}

// Streams the file from its current position through BLAKE2b-512.
int HashStream(FILE* stream, unsigned char* digest, char* reason) {
  crypto_generichash_state state;
  if (crypto_generichash_init(&state, nullptr, 0, kBlake2b512Size) != 0) {
    return Fail(STATUS_BAD_SIGNATURE, reason, "BLAKE2b-512 cannot be set up");
  }
  unsigned char chunk[kHashChunkSize];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
    crypto_generichash_update(&state, chunk, got);
  }
  // fread returns 0 both at the end and on an error. Without this test the digest of a partly read
  // package would be compared, and a disk error reported as a wrong signature.
  if (std::ferror(stream)) {
    return Fail(STATUS_READ_ERROR, reason, "can't read the package: %s", std::strerror(errno));
  }
  crypto_generichash_final(&state, digest, kBlake2b512Size);
  return STATUS_OK;
}

int RefuseLargeLegacy(char* reason) {
  return Fail(STATUS_BAD_SIGNATURE, reason,
              "a legacy signature covers at most %zu bytes; sign a package this large in the "
              "default (prehashed) form",
              kMaxLegacySignedSize);
}

// Reads the rest of the file into a malloc'd buffer of at most kMaxLegacySignedSize bytes.
int ReadStream(FILE* stream, MallocBuffer<unsigned char>* data, size_t* size, char* reason) {
  // A regular file that is too large is refused unread; the read below enforces the cap anyway.
  struct stat st;
  int fd = fileno(stream);
  // A stream without a descriptor, such as a memory stream, or one that is not a regular file has
  // no size to ask for and meets the cap in the loop.
  if (fd != -1 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kMaxLegacySignedSize) {
    return RefuseLargeLegacy(reason);
  }
  size_t capacity = 0;
  size_t total = 0;
  for (;;) {
    // The buffer starts at 64 KiB and doubles, up to one byte past the limit. Only a package that
    // is too large can fill that last byte, so a full buffer of that capacity is refused, while a
    // package of exactly kMaxLegacySignedSize bytes ends normally with a read of 0.
    if (total == capacity) {
      if (capacity > kMaxLegacySignedSize) return RefuseLargeLegacy(reason);
      capacity = capacity ? capacity * 2 : size_t{1} << 16;
      if (capacity > kMaxLegacySignedSize + 1) capacity = kMaxLegacySignedSize + 1;
      void* grown = std::realloc(data->get(), capacity);
      // A failed realloc leaves the old block as it was, still owned by `data`.
      if (!grown) return Fail(STATUS_NO_MEMORY, reason, "no memory for the package");
      // realloc has already disposed of the old block, so ownership is dropped before the
      // assignment, which would otherwise free it a second time.
      data->release();
      *data = MallocBuffer<unsigned char>(static_cast<unsigned char*>(grown));
    }
    size_t got = std::fread(data->get() + total, 1, capacity - total, stream);
    total += got;
    if (got == 0) break;
  }
  if (std::ferror(stream)) {
    return Fail(STATUS_READ_ERROR, reason, "can't read the package: %s", std::strerror(errno));
  }
  if (total > kMaxLegacySignedSize) return RefuseLargeLegacy(reason);
  *size = total;
  return STATUS_OK;
}

// Reads the first two lines that minisign's key and signature files share: an untrusted comment
// and the base64 of exactly `raw_size` bytes, decoded into `raw`.
int ReadCommentAndBlob(const char* text, size_t size, LineReader* lines, unsigned char* raw,
                       size_t raw_size, char* reason) {
  if (std::memchr(text, '\0', size)) return Fail(STATUS_BAD_SIGNATURE, reason, "holds a NUL byte");
  const char* line;
  size_t n;
  if (!lines->Next(&line, &n)) return Fail(STATUS_BAD_SIGNATURE, reason, "is empty");
  if (!StartsWith(line, n, kUntrustedPrefix)) {
    return Fail(STATUS_BAD_SIGNATURE, reason, "line 1 does not start with \"%s\"",
                kUntrustedPrefix);
  }
  if (!lines->Next(&line, &n)) return Fail(STATUS_BAD_SIGNATURE, reason, "ends after line 1");
  if (!DecodeExactly(line, n, raw, raw_size)) {
    return Fail(STATUS_BAD_SIGNATURE, reason, "line 2 is not the base64 of %zu bytes", raw_size);
  }
  return STATUS_OK;
}

}  // namespace

int ParseMinisignPublicKey(const char* text, size_t size, MinisignPublicKey* key, char* reason) {
  LineReader lines(text, size);
  unsigned char raw[kMinisignPublicKeyBytes];
  int status = ReadCommentAndBlob(text, size, &lines, raw, sizeof raw, reason);
  if (status != STATUS_OK) return status;
  // The blob holds two algorithm bytes, then the key id, then the key. `key` is written only after
  // the last check, so a refused text leaves it unchanged.
  if (raw[0] != 'E' || raw[1] != 'd') {
    return Fail(STATUS_BAD_SIGNATURE, reason, "not an Ed25519 key (algorithm 0x%02x%02x)", raw[0],
                raw[1]);
  }
  const char* line;
  size_t n;
  if (lines.Next(&line, &n)) return Fail(STATUS_BAD_SIGNATURE, reason, "has more than 2 lines");
  std::memcpy(key->key_id, raw + 2, kMinisignKeyIdSize);
  std::memcpy(key->key, raw + 2 + kMinisignKeyIdSize, kEd25519PublicKeySize);
  return STATUS_OK;
}

const MinisignPublicKey* MinisignKeyRing::Find(const unsigned char* key_id) const {
  for (size_t i = 0; i < count; ++i) {
    // The result points into the ring, so it is valid only as long as the ring is and its entries
    // stay unchanged.
    if (std::memcmp(keys[i].key_id, key_id, kMinisignKeyIdSize) == 0) return &keys[i];
  }
  return nullptr;
}

int ParseMinisignKeyRing(const char* text, size_t size, MinisignKeyRing* ring, char* reason) {
  // Each key line may have one untrusted comment before it or none: comment, key, key is a ring of
  // two. On failure the keys read so far stay counted, and LoadTrustedKeys resets the count.
  ring->count = 0;
  if (size == 0) return Fail(STATUS_BAD_SIGNATURE, reason, "is empty");
  if (std::memchr(text, '\0', size)) return Fail(STATUS_BAD_SIGNATURE, reason, "holds a NUL byte");
  LineReader lines(text, size);
  const char* line;
  size_t n;
  size_t number = 0;
  bool commented = false;  // the line before is an untrusted comment: its key line must follow
  while (lines.Next(&line, &n)) {
    ++number;
    if (StartsWith(line, n, kUntrustedPrefix)) {
      if (commented) {
        return Fail(STATUS_BAD_SIGNATURE, reason,
                    "line %zu is a second untrusted comment: a key line must follow the one on "
                    "line %zu",
                    number, number - 1);
      }
      commented = true;
      continue;
    }
    if (n == 0) return Fail(STATUS_BAD_SIGNATURE, reason, "line %zu is empty", number);
    unsigned char raw[kMinisignPublicKeyBytes];
    if (!DecodeExactly(line, n, raw, sizeof raw)) {
      return Fail(STATUS_BAD_SIGNATURE, reason, "line %zu is not the base64 of %zu bytes", number,
                  sizeof raw);
    }
    if (raw[0] != 'E' || raw[1] != 'd') {
      return Fail(STATUS_BAD_SIGNATURE, reason,
                  "line %zu is not an Ed25519 key (algorithm 0x%02x%02x)", number, raw[0], raw[1]);
    }
    // Tested before keys[count] is touched: a ring of exactly kMaxTrustedKeys keys is accepted,
    // and the next key is refused without being stored.
    if (ring->count == kMaxTrustedKeys) {
      return Fail(STATUS_BAD_SIGNATURE, reason, "holds more than %zu keys", kMaxTrustedKeys);
    }
    MinisignPublicKey& key = ring->keys[ring->count];
    std::memcpy(key.key_id, raw + 2, kMinisignKeyIdSize);
    std::memcpy(key.key, raw + 2 + kMinisignKeyIdSize, kEd25519PublicKeySize);
    // The new key is in its slot but not counted yet, so Find sees only the earlier ones and
    // cannot match it with itself. Ids alone are compared: two different keys with one id are
    // refused too, because a signature names its key by id.
    if (ring->Find(key.key_id)) {
      char id[kKeyIdTextSize];
      FormatKeyId(key.key_id, id);
      return Fail(STATUS_BAD_SIGNATURE, reason, "line %zu holds key %s a second time", number, id);
    }
    ++ring->count;
    commented = false;
  }
  // A comment at the end lacks its key line. As an empty text was refused above and each line is a
  // comment, a key or an error, success means at least one key.
  if (commented) return Fail(STATUS_BAD_SIGNATURE, reason, "ends after line %zu", number);
  return STATUS_OK;
}

int ParseMinisignSignature(const char* text, size_t size, MinisignSignature* sig, char* reason) {
  // The copies of the trusted comment, here and into the `global` buffer of CheckSignatureSigner,
  // rely on this bound, so it is checked before anything is parsed.
  if (size > kMaxSignatureFileSize) {
    return Fail(STATUS_BAD_SIGNATURE, reason, "is larger than %zu bytes", kMaxSignatureFileSize);
  }
  LineReader lines(text, size);
  unsigned char raw[kMinisignSignatureBytes];
  int status = ReadCommentAndBlob(text, size, &lines, raw, sizeof raw, reason);
  if (status != STATUS_OK) return status;
  const char* line;
  size_t n;
  // "ED" means that the BLAKE2b-512 digest of the package was signed, "Ed" the package's bytes
  // themselves. VerifySignedStream chooses its way of reading by this flag.
  if (raw[0] == 'E' && raw[1] == 'D') {
    sig->prehashed = true;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    sig->prehashed = false;
  } else {
    return Fail(STATUS_BAD_SIGNATURE, reason, "unknown signature algorithm 0x%02x%02x", raw[0],
                raw[1]);
  }
  std::memcpy(sig->key_id, raw + 2, kMinisignKeyIdSize);
  std::memcpy(sig->signature, raw + 2 + kMinisignKeyIdSize, kEd25519SignatureSize);

  if (!lines.Next(&line, &n)) return Fail(STATUS_BAD_SIGNATURE, reason, "ends after line 2");
  if (!StartsWith(line, n, kTrustedPrefix)) {
    return Fail(STATUS_BAD_SIGNATURE, reason, "line 3 does not start with \"%s\"", kTrustedPrefix);
  }
  // sizeof counts the NUL, hence the minus 1. A line that is just the prefix, with its final
  // space, gives an empty comment of size 0.
  size_t prefix = sizeof kTrustedPrefix - 1;
  sig->trusted_comment_size = n - prefix;  // < kMaxSignatureFileSize, as the whole text is
  std::memcpy(sig->trusted_comment, line + prefix, sig->trusted_comment_size);
  sig->trusted_comment[sig->trusted_comment_size] = '\0';

  if (!lines.Next(&line, &n)) return Fail(STATUS_BAD_SIGNATURE, reason, "ends after line 3");
  if (!DecodeExactly(line, n, sig->global_signature, kEd25519SignatureSize)) {
    return Fail(STATUS_BAD_SIGNATURE, reason, "line 4 is not the base64 of %zu bytes",
                kEd25519SignatureSize);
  }
  if (lines.Next(&line, &n)) return Fail(STATUS_BAD_SIGNATURE, reason, "has more than 4 lines");
  return STATUS_OK;
}

namespace {

// Reads the small text file at `path` (a `what`, as messages name it) into `text`, at most `max`
// bytes. STATUS_BAD_SIGNATURE with the reason when it is larger or cannot be read.
int ReadSmallTextFile(int dir_fd, const char* path, const char* shown_as, bool follow,
                      const char* what, char* text, size_t max, size_t* size, char* reason) {
  int error = ReadSmallFile(dir_fd, path, follow, text, max, size);
  // The file was opened as `path` under `dir_fd`; the messages below name it as the caller wants
  // it shown.
  path = shown_as;
  if (error == EFBIG) {
    return Fail(STATUS_BAD_SIGNATURE, reason, "%s %s is larger than %zu bytes", what, path, max);
  }
  if (error == EINVAL) {
    return Fail(STATUS_BAD_SIGNATURE, reason, "%s %s is not a regular file", what, path);
  }
  if (error != 0) {
    return Fail(STATUS_BAD_SIGNATURE, reason, "can't read %s %s: %s", what, path,
                std::strerror(error));
  }
  return STATUS_OK;
}

}  // namespace

int LoadTrustedKeys(const char* path, bool* present, MinisignKeyRing* ring, char* reason) {
  ring->count = 0;
  struct stat st;
  // lstat looks at the link itself, so a dangling symbolic link counts as present and then fails
  // to load, rather than passing for a missing key. Other errors, such as EACCES, count as present
  // too.
  if (lstat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG)) {
    *present = false;  // nothing can stand at the path
    return STATUS_OK;
  }
  // Something is there: from now on the package must be signed, even if the keys are unusable.
  *present = true;
  if (!SodiumReady()) return Fail(STATUS_BAD_SIGNATURE, reason, "libsodium cannot initialise");
  char text[kMaxKeyFileSize + 1];
  size_t size = 0;
  int status = ReadSmallTextFile(AT_FDCWD, path, path, true, "trusted key", text, kMaxKeyFileSize,
                                 &size, reason);
  if (status != STATUS_OK) return status;
  char why[kSignatureReasonSize];
  if (ParseMinisignKeyRing(text, size, ring, why) != STATUS_OK) {
    // The parse may have counted good keys before a bad line; they are dropped so that a refused
    // file leaves an empty ring.
    ring->count = 0;
    return Fail(STATUS_BAD_SIGNATURE, reason, "trusted key %s %s", path, why);
  }
  return STATUS_OK;
}

int LoadSignature(const char* path, MinisignSignature* sig, char* reason) {
  return LoadSignatureAt(AT_FDCWD, path, path, true, sig, reason);
}

int LoadSignatureAt(int dir_fd, const char* path, const char* shown_as, bool follow,
                    MinisignSignature* sig, char* reason) {
  if (!SodiumReady()) return Fail(STATUS_BAD_SIGNATURE, reason, "libsodium cannot initialise");
  char text[kMaxSignatureFileSize + 1];
  size_t size = 0;
  int status = ReadSmallTextFile(dir_fd, path, shown_as, follow, "signature", text,
                                 kMaxSignatureFileSize, &size, reason);
  if (status != STATUS_OK) return status;
  char why[kSignatureReasonSize];
  if (ParseMinisignSignature(text, size, sig, why) != STATUS_OK) {
    return Fail(STATUS_BAD_SIGNATURE, reason, "signature %s %s", shown_as, why);
  }
  return STATUS_OK;
}

int CheckSignatureSigner(const MinisignPublicKey& key, const MinisignSignature& sig,
                         char* reason) {
  if (!SodiumReady()) return Fail(STATUS_BAD_SIGNATURE, reason, "libsodium cannot initialise");
  // Comparing the ids first gives a message that names both keys, where the verification below
  // could only say that something does not match.
  if (std::memcmp(sig.key_id, key.key_id, kMinisignKeyIdSize) != 0) {
    char signer[kKeyIdTextSize], trusted[kKeyIdTextSize];
    FormatKeyId(sig.key_id, signer);
    FormatKeyId(key.key_id, trusted);
    return Fail(STATUS_BAD_SIGNATURE, reason, "signed by key %s, not by the trusted key %s",
                signer, trusted);
  }
  // The global signature binds the trusted comment to this very signature.
  unsigned char global[kEd25519SignatureSize + kMaxSignatureFileSize];
  // The signed message is the 64 signature bytes and then the comment without prefix or NUL: a
  // comment of 20 bytes makes 84. `sig` must come from ParseMinisignSignature, whose size limit
  // keeps the copy inside `global`.
  std::memcpy(global, sig.signature, kEd25519SignatureSize);
  std::memcpy(global + kEd25519SignatureSize, sig.trusted_comment, sig.trusted_comment_size);
  if (crypto_sign_verify_detached(sig.global_signature, global,
                                  kEd25519SignatureSize + sig.trusted_comment_size,
                                  key.key) != 0) {
    return Fail(STATUS_BAD_SIGNATURE, reason,
                "the global signature does not verify: the signature or its trusted comment "
                "was altered");
  }
  return STATUS_OK;
}

int FindSigningKey(const MinisignKeyRing& ring, const MinisignSignature& sig,
                   const MinisignPublicKey** key, char* reason) {
  *key = ring.Find(sig.key_id);
  // The match is by id only; nothing has been verified with this key yet.
  if (*key) return STATUS_OK;
  // The single key's id is known to differ here, so this call cannot succeed: it serves to report
  // the failure in the wording for one key.
  if (ring.count == 1) return CheckSignatureSigner(ring.keys[0], sig, reason);
  char signer[kKeyIdTextSize];
  FormatKeyId(sig.key_id, signer);
  std::string trusted;
  for (size_t i = 0; i < ring.count; ++i) {
    char id[kKeyIdTextSize];
    FormatKeyId(ring.keys[i].key_id, id);
    // Three keys read "A, B and C", two read "A and B": the last one gets " and ", the ones
    // between get a comma.
    trusted += (i == 0 ? "" : i + 1 == ring.count ? " and " : ", ") + std::string(id);
  }
  return Fail(STATUS_BAD_SIGNATURE, reason, "signed by key %s, not by one of the trusted keys %s",
              signer, trusted.c_str());
}

int CheckFileSignature(const MinisignPublicKey& key, const MinisignSignature& sig,
                       const unsigned char* message, size_t size, char* reason) {
  // `message` is what was signed: the digest for a prehashed signature, the whole package for a
  // legacy one. Neither the key id nor the trusted comment is looked at here and libsodium is not
  // initialised, so CheckSignatureSigner belongs before this call.
  if (crypto_sign_verify_detached(sig.signature, message, size, key.key) != 0) {
    return Fail(STATUS_BAD_SIGNATURE, reason, "the package does not match its signature");
  }
  return STATUS_OK;
}

int VerifySignedStream(const MinisignPublicKey& key, const MinisignSignature& sig, FILE* stream,
                       char* reason) {
  // This comes first because it needs no package data: a wrong key or an altered comment is
  // reported before a large file is read. It also initialises libsodium for the steps below.
  int status = CheckSignatureSigner(key, sig, reason);
  if (status != STATUS_OK) return status;
  // The signature covers the file from its first byte, wherever the caller left the stream.
  if (std::fseek(stream, 0, SEEK_SET) != 0) {
    return Fail(STATUS_READ_ERROR, reason, "can't read the package: %s", std::strerror(errno));
  }
  if (sig.prehashed) {
    unsigned char digest[kBlake2b512Size];
    status = HashStream(stream, digest, reason);
    if (status == STATUS_OK) status = CheckFileSignature(key, sig, digest, sizeof digest, reason);
  } else {
    MallocBuffer<unsigned char> data;
    size_t size = 0;
    status = ReadStream(stream, &data, &size, reason);
    if (status == STATUS_OK) status = CheckFileSignature(key, sig, data.get(), size, reason);
  }
  if (status != STATUS_OK) return status;
  // The check read to the end of the file. Going back to the start lets the caller read the
  // package through the very stream that was verified, without opening it again by name. After a
  // failure the position is not restored.
  std::clearerr(stream);
  if (std::fseek(stream, 0, SEEK_SET) != 0) {
    return Fail(STATUS_READ_ERROR, reason, "can't read the package: %s", std::strerror(errno));
  }
  return STATUS_OK;
}

int RefuseLegacyLargerThanLimit(size_t size, char* reason) {
  // A package of exactly the limit passes, as it does in ReadStream.
  return size > kMaxLegacySignedSize ? RefuseLargeLegacy(reason) : STATUS_OK;
}

void FormatKeyId(const unsigned char* key_id, char* out) {
  uint64_t id = 0;
  // The id is stored low byte first, so the loop runs from the last byte down: EF CD AB 89 67 45
  // 23 01 prints as 123456789ABCDEF, without its leading zero. `out` needs 17 bytes, for 16 digits
  // and the NUL.
  for (size_t i = kMinisignKeyIdSize; i-- > 0;) id = (id << 8) | key_id[i];
  std::snprintf(out, 17, "%llX", static_cast<unsigned long long>(id));
}

void FormatKeyIdFixed(const unsigned char* key_id, char* out) {
  uint64_t id = 0;
  for (size_t i = kMinisignKeyIdSize; i-- > 0;) id = (id << 8) | key_id[i];
  // Leading zeros are kept, so the same bytes print as 0123456789ABCDEF, the form that
  // ParseKeyIdFixed reads back.
  std::snprintf(out, 17, "%016llX", static_cast<unsigned long long>(id));
}

bool ParseKeyIdFixed(const char* text, size_t size, unsigned char* key_id) {
  // The exact length means that a text without its leading zeros, as FormatKeyId can give, is
  // refused.
  if (size != 2 * kMinisignKeyIdSize) return false;
  uint64_t id = 0;
  for (size_t i = 0; i < size; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : -1;
    if (digit < 0) return false;
    id = (id << 4) | static_cast<uint64_t>(digit);
  }
  // The low byte goes first again: 0123456789ABCDEF sets key_id[0] to 0xEF and key_id[7] to 0x01.
  // Nothing is written until all digits have passed, so a refused text leaves `key_id` unchanged.
  for (size_t i = 0; i < kMinisignKeyIdSize; ++i, id >>= 8) {
    key_id[i] = static_cast<unsigned char>(id);
  }
  return true;
}

int ComputePackageDigest(int fd, unsigned char digest[32]) {
  if (!SodiumReady()) return STATUS_READ_ERROR;
  crypto_generichash_state state;
  // The length of 32 enters the hash itself, so this digest is not the first half of the one that
  // HashStream computes.
  if (crypto_generichash_init(&state, nullptr, 0, 32) != 0) return STATUS_READ_ERROR;
  MallocBuffer<unsigned char> chunk(static_cast<unsigned char*>(std::malloc(kHashChunkSize * 16)));
  if (!chunk) return STATUS_NO_MEMORY;
  off_t offset = 0;
  for (;;) {
    // pread leaves the descriptor's own position alone, so a stream on the same file is not
    // disturbed. A pass takes up to 256 KiB (16384 * 16); a short read does no harm, as the offset
    // moves by what arrived.
    ssize_t n = pread(fd, chunk.get(), kHashChunkSize * 16, offset);
    if (n < 0) {
      // An interrupted read added nothing to the hash, so it is repeated at the same offset.
      if (errno == EINTR) continue;
      return STATUS_READ_ERROR;
    }
    if (n == 0) break;
    crypto_generichash_update(&state, chunk.get(), static_cast<size_t>(n));
    offset += n;
  }
  crypto_generichash_final(&state, digest, 32);
  return STATUS_OK;
}
