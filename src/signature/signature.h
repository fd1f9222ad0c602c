// Signed packages: minisign public keys and signatures, checked with libsodium (Ed25519 and
// BLAKE2b-512).
//
// A public key file, as "minisign -G" writes it, has two lines:
//
//   line  content
//   1     "untrusted comment: " and any text (not signed)
//   2     base64 of 42 bytes: algorithm "Ed" (2) + key id (8) + Ed25519 public key (32)
//
// A signature file ("<file>.minisig", as "minisign -S" writes it) has four lines:
//
//   line  content
//   1     "untrusted comment: " and any text (not signed: editing it changes nothing)
//   2     base64 of 74 bytes: algorithm (2) + key id (8) + Ed25519 signature (64), where the
//         algorithm "ED" signs the BLAKE2b-512 digest (64 bytes) of the file (minisign's default,
//         the prehashed form) and "Ed" signs the file's bytes themselves (the legacy form, -l)
//   3     "trusted comment: " and the trusted comment's text
//   4     base64 of 64 bytes: the global signature, Ed25519 over the 64 signature bytes of line 2
//         followed by the trusted comment's text (line 3 after its prefix, without the line end)
//
// Parsing is strict: every line ends in "\n" (a "\r" before it is dropped; the last line may
// lack the "\n"), nothing follows the last line, no NUL byte occurs, and each base64 line is the
// standard alphabet with "=" padding, canonical, decoding to exactly the size above. The key id
// of a signature must equal the trusted key's.
//
// The trusted key file may hold several public keys, so that a publisher can move to a new key
// (or trust two during a transition): `cat old.pub new.pub > updater.pub`. Its text is a sequence
// of keys, each one base64 key line (as line 2 above) that may be preceded by its
// "untrusted comment: " line; nothing else: no empty line, no comment line that no key line
// follows, no two keys with the same key id, at least one key and at most kMaxTrustedKeys. A
// minisign .pub file is such a file of one key. A signature is checked with the key whose id it
// names.
//
// Functions return status codes: STATUS_BAD_SIGNATURE for every key or signature that is
// missing, malformed or does not verify, STATUS_READ_ERROR when the signed file cannot be read,
// STATUS_NO_MEMORY when a buffer cannot be had. On failure they write a one-line reason
// (no line end) into `reason`, a buffer of kSignatureReasonSize bytes.
#pragma once

#include <cstddef>
#include <cstdio>

constexpr size_t kMinisignKeyIdSize = 8;
constexpr size_t kEd25519PublicKeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;
constexpr size_t kBlake2b512Size = 64;
// Decoded sizes of the base64 lines.
constexpr size_t kMinisignPublicKeyBytes = 2 + kMinisignKeyIdSize + kEd25519PublicKeySize;  // 42
constexpr size_t kMinisignSignatureBytes = 2 + kMinisignKeyIdSize + kEd25519SignatureSize;  // 74

// Larger key and signature files are refused unread; minisign's own are a few hundred bytes
// (its comments are at most 1024 bytes).
constexpr size_t kMaxKeyFileSize = 4096;
constexpr size_t kMaxSignatureFileSize = 8192;
// The legacy form signs the file itself, so the whole package must be in memory to check it;
// larger packages need the prehashed form, which is checked in a stream.
constexpr size_t kMaxLegacySignedSize = size_t{256} << 20;

constexpr size_t kSignatureReasonSize = 1024;

// The keys a trusted key file may hold.
constexpr size_t kMaxTrustedKeys = 8;

struct MinisignPublicKey {
  unsigned char key_id[kMinisignKeyIdSize];
  unsigned char key[kEd25519PublicKeySize];
};

struct MinisignSignature {
  bool prehashed;  // "ED": signs the BLAKE2b-512 digest; "Ed": signs the file itself
  unsigned char key_id[kMinisignKeyIdSize];
  unsigned char signature[kEd25519SignatureSize];
  unsigned char global_signature[kEd25519SignatureSize];
  size_t trusted_comment_size;                     // bytes of text, without the NUL
  char trusted_comment[kMaxSignatureFileSize];     // NUL-terminated
};

// Parses the text of a public key file (`size` bytes; need not be NUL-terminated).
[[nodiscard]] int ParseMinisignPublicKey(const char* text, size_t size, MinisignPublicKey* key,
                                         char* reason);
// The keys of a trusted key file, in the file's order.
struct MinisignKeyRing {
  size_t count = 0;
  MinisignPublicKey keys[kMaxTrustedKeys];

  // The key whose id is `key_id`, or nullptr.
  const MinisignPublicKey* Find(const unsigned char* key_id) const;
};

// Parses the text of a trusted key file of one or more keys (see above).
[[nodiscard]] int ParseMinisignKeyRing(const char* text, size_t size, MinisignKeyRing* ring,
                                       char* reason);
// Parses the text of a signature file (`size` bytes; need not be NUL-terminated).
[[nodiscard]] int ParseMinisignSignature(const char* text, size_t size, MinisignSignature* sig,
                                         char* reason);

// Reads the trusted key file at `path`, of one or more keys, as the updater, "tov
// verify-signature" and the client read it. When nothing exists at the path (not even a dangling
// symbolic link; also when a component of the path is no directory or the path is too long) this
// is STATUS_OK with *present false: no key is installed. Anything that is there but cannot be
// read or parsed, or is not a regular file, is STATUS_BAD_SIGNATURE, with *present true.
[[nodiscard]] int LoadTrustedKeys(const char* path, bool* present, MinisignKeyRing* ring,
                                  char* reason);
// Reads and parses the signature file at `path`; a missing file is STATUS_BAD_SIGNATURE, and so is
// anything that is not a regular file (a FIFO is not waited for).
[[nodiscard]] int LoadSignature(const char* path, MinisignSignature* sig, char* reason);
// The same for `path` relative to the directory `dir_fd`, following a symbolic link only with
// `follow`; reasons name the file `shown_as`.
[[nodiscard]] int LoadSignatureAt(int dir_fd, const char* path, const char* shown_as, bool follow,
                                  MinisignSignature* sig, char* reason);

// Checks what a signature says before any byte of the signed file is read: it was made with the
// trusted key (the key ids match), and its trusted comment is the signer's (the global signature
// over the signature and the comment).
[[nodiscard]] int CheckSignatureSigner(const MinisignPublicKey& key, const MinisignSignature& sig,
                                       char* reason);
// The key of `ring` that made `sig` (chosen by the key id), in *key; STATUS_BAD_SIGNATURE with the
// reason when the ring holds no key of that id. The reason for a ring of one key is the one that
// CheckSignatureSigner gives.
[[nodiscard]] int FindSigningKey(const MinisignKeyRing& ring, const MinisignSignature& sig,
                                 const MinisignPublicKey** key, char* reason);
// Checks the signature of the file itself over `message` (`size` bytes): the file's BLAKE2b-512
// digest for the prehashed form, the file's bytes for the legacy form.
[[nodiscard]] int CheckFileSignature(const MinisignPublicKey& key, const MinisignSignature& sig,
                                     const unsigned char* message, size_t size, char* reason);
// STATUS_BAD_SIGNATURE (with the reason) when a file of `size` bytes is too large for the legacy
// form, which must hold it in memory.
[[nodiscard]] int RefuseLegacyLargerThanLimit(size_t size, char* reason);

// Checks `sig` against `key` and the bytes of `stream` (opened for binary reading) from the start
// of the file to its end: the key ids, then the global signature over the trusted comment (before
// any byte of the file is read), then the signature of the file. On success the stream is
// rewound to the start, so the caller goes on to read exactly the bytes that were checked.
[[nodiscard]] int VerifySignedStream(const MinisignPublicKey& key, const MinisignSignature& sig,
                                     FILE* stream, char* reason);

// The key id as minisign prints it: the id read as a little-endian 64-bit number, in upper-case
// hex without leading zeros, in `out` of kKeyIdTextSize bytes.
constexpr size_t kKeyIdTextSize = 17;
void FormatKeyId(const unsigned char* key_id, char* out);
// The same number in exactly 16 upper-case hex digits (leading zeros kept): how file names and
// the release feed name a key.
void FormatKeyIdFixed(const unsigned char* key_id, char* out);
// Reads 16 hex digits (either case) as FormatKeyIdFixed writes them. False when `text` is not that.
bool ParseKeyIdFixed(const char* text, size_t size, unsigned char* key_id);

// The BLAKE2b-256 digest of the whole file open at `fd` (read with pread, so the descriptor's
// position does not move): what identifies a package. STATUS_READ_ERROR when it cannot be read.
[[nodiscard]] int ComputePackageDigest(int fd, unsigned char digest[32]);
