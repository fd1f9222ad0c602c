// Signing packages with a minisign secret key, in the form "minisign -S" writes by default (the
// prehashed form: Ed25519 over the file's BLAKE2b-512 digest), with libsodium. The signature
// files are those that driver/signature.h reads.
//
// A secret key file, as "minisign -G" writes it, has two lines: "untrusted comment: " and any
// text, then the base64 of 158 bytes:
//
//   offset  size  content
//   0       2     signature algorithm "Ed"
//   2       2     key derivation: "Sc" when the key is encrypted with a password (scrypt), two
//                 zero bytes when it is not ("minisign -G -W")
//   4       2     checksum algorithm "B2"
//   6       32    scrypt salt
//   38      8     scrypt opslimit, little-endian
//   46      8     scrypt memlimit, little-endian
//   54      8     key id                    \   when encrypted, these 104 bytes are XORed with
//   62      64    Ed25519 secret key         >  104 bytes of scrypt(password, salt, opslimit,
//   126     32    checksum                  /   memlimit)
//
// The checksum is BLAKE2b-256 over the algorithm, the key id and the secret key; minisign 0.11
// leaves it zero in keys written without a password.
//
// The secret key is held in memory that libsodium locks and wipes when it is freed; the key file's
// text and any password are wiped after use. Nothing of them is printed.
#pragma once

#include <string>

#include "signature/signature.h"

namespace tov {

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  bool loaded() const { return loaded_; }
  // The key id as minisign prints it (see FormatKeyId).
  std::string KeyIdText() const;
  // The key id in 16 hex digits (see FormatKeyIdFixed), as signature file names hold it.
  std::string KeyIdFixedText() const;
  // The public half, for checking the signatures made.
  MinisignPublicKey PublicKey() const;

  // The text of a signature file for a file whose BLAKE2b-512 digest is `digest`, with the given
  // comments (one line each, without line ends).
  std::string SignDigest(const unsigned char* digest, const std::string& trusted_comment,
                         const std::string& untrusted_comment) const;

 private:
  friend bool LoadSigningKey(const std::string& path, const std::string& password_file,
                             SigningKey* key, std::string* error);
  unsigned char* secret_;  // key id (8 bytes) and Ed25519 secret key (64), from sodium_malloc
  bool loaded_ = false;
};

// Reads the secret key file at `path` into `key`. An encrypted key is unlocked with the password
// in `password_file` (its first line, without the line end), or when `password_file` is empty,
// with a password asked for on the controlling terminal. False, with a message naming the file
// and the cause, when the key cannot be had.
bool LoadSigningKey(const std::string& path, const std::string& password_file, SigningKey* key,
                    std::string* error);

}  // namespace tov
