/*
 * Loads a minisign secret key into locked memory and produces the text of signature files with it.
 * LoadSigningKey reads and decodes the key file, takes off the password encryption if there is
 * one, checks the result, and copies the key id and secret key into the SigningKey as its last
 * step. Secrets on the way there live in SecretBuffers, which wipe themselves on each return path.
 * The SigningKey constructor is what initializes libsodium, so a SigningKey has to exist before a
 * SecretBuffer is made. SigningKey's other methods read the held bytes without asking loaded(), so
 * a successful load must come first.
 */
#include "tools/tov/minisign_signer.h"

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/guards.h"
#include "common/io.h"
#include "tools/tov/tool_util.h"

namespace tov {
namespace {

constexpr char kUntrustedPrefix[] = "untrusted comment: ";
constexpr char kTrustedPrefix[] = "trusted comment: ";

// Layout of the decoded secret key (see the header).
constexpr size_t kSecretKeyBytes = 158;
constexpr size_t kKdfOffset = 2, kChecksumAlgOffset = 4, kSaltOffset = 6, kOpsOffset = 38,
                 kMemOffset = 46, kKeyNumOffset = 54;
constexpr size_t kKeyNumBytes = kMinisignKeyIdSize + crypto_sign_SECRETKEYBYTES + 32;  // 104
// Counted from the key id, not from the start of the decoded key: 72 here is offset 54 + 72 = 126
// there.
constexpr size_t kChecksumOffset = kMinisignKeyIdSize + crypto_sign_SECRETKEYBYTES;    // in it
constexpr size_t kHeldBytes = kMinisignKeyIdSize + crypto_sign_SECRETKEYBYTES;          // 72
constexpr size_t kMaxPasswordSize = 1024;

// The offsets above are plain numbers, so these checks stop the build if libsodium's sizes do not
// fit them: 54 + 104 = 158.
static_assert(kKeyNumOffset + kKeyNumBytes == kSecretKeyBytes, "secret key layout");
static_assert(crypto_sign_SECRETKEYBYTES == 64, "Ed25519 secret key size");
static_assert(crypto_pwhash_scryptsalsa208sha256_SALTBYTES == 32, "scrypt salt size");

// Memory from sodium_malloc: locked where the system allows it, wiped and freed on destruction.
class SecretBuffer {
 public:
  // sodium_malloc returns null when it fails and nothing is thrown, so callers test ok() before
  // they use the memory.
  explicit SecretBuffer(size_t size)
      : data_(static_cast<unsigned char*>(sodium_malloc(size))), size_(size) {}
  ~SecretBuffer() {
    if (data_) sodium_free(data_);
  }
  // Not copyable, because two owners would free the same memory twice.
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  bool ok() const { return data_ != nullptr; }
  unsigned char* get() const { return data_; }
  char* text() const { return reinterpret_cast<char*>(data_); }
  size_t size() const { return size_; }

 private:
  unsigned char* data_;
  size_t size_;
};

// Reads the whole file at `path` into `buffer` (at most buffer.size() - 1 bytes). Returns 0, or
// an errno value; EFBIG when the file is larger.
int ReadSecretFile(const std::string& path, const SecretBuffer& buffer, size_t* size) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  const ssize_t got = ReadFull(fd.get(), buffer.get(), buffer.size());
  // The return value is taken from errno before fd's destructor closes the file, so the close
  // cannot change it.
  if (got < 0) return errno;
  // A full buffer means that the limit was passed, which is why callers ask for one byte more than
  // they accept. With the password buffer of 1027 bytes, a file of 1026 bytes is taken and one of
  // 1027 gives EFBIG.
  if (static_cast<size_t>(got) == buffer.size()) return EFBIG;
  *size = static_cast<size_t>(got);
  return 0;
}

// The end of the line that starts at `line` (its "\n", or `end`), and the start of the next.
const char* LineEnd(const char* line, const char* end, const char** next) {
  // The text has no closing NUL, so the search is bounded by `end`.
  const char* newline = static_cast<const char*>(std::memchr(line, '\n', end - line));
  *next = newline ? newline + 1 : end;
  const char* stop = newline ? newline : end;
  // For "abc\r\n" the line ends after "c" while `next` skips both end characters. The first test
  // keeps an empty line from looking at the byte before it.
  if (stop != line && stop[-1] == '\r') --stop;
  return stop;
}

uint64_t ReadLittleEndian64(const unsigned char* p) {
  uint64_t value = 0;
  // Goes from the most significant byte, p[7], down to p[0], so the bytes 01 02 followed by six
  // zeros give 0x0201 on a machine of either byte order.
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// Parses the key file's text into the 158 decoded bytes. Returns nullptr, or the reason.
const char* DecodeKeyFile(const char* text, size_t size, const SecretBuffer& raw) {
  const char* end = text + size;
  // The reasons returned here have no subject because LoadSigningKey puts "secret key PATH " in
  // front of them.
  if (std::memchr(text, '\0', size)) return "holds a NUL byte";
  const char* next;
  const char* stop = LineEnd(text, end, &next);
  // sizeof counts the closing NUL: 20 - 1 = 19 characters to compare. The length test comes first
  // so that memcmp stays within the first line.
  size_t prefix = sizeof kUntrustedPrefix - 1;
  if (static_cast<size_t>(stop - text) < prefix || std::memcmp(text, kUntrustedPrefix, prefix)) {
    return "does not start with \"untrusted comment: \": not a minisign secret key";
  }
  const char* line = next;
  if (line == end) return "ends after line 1";
  stop = LineEnd(line, end, &next);
  size_t decoded = 0;
  // raw has room for exactly 158 bytes, so longer base64 fails to decode and shorter base64 is
  // caught by the size test. With no characters to ignore and no end pointer, a stray character on
  // the line is an error too. 158 bytes take 212 characters with padding.
  if (sodium_base642bin(raw.get(), raw.size(), line, static_cast<size_t>(stop - line), nullptr,
                        &decoded, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      decoded != kSecretKeyBytes) {
    return "has no base64 of 158 bytes on line 2: not a minisign secret key";
  }
  if (next != end) return "has more than 2 lines";
  return nullptr;
}

// Turns off echo on a terminal while it lives.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    // If the settings cannot be read, active_ stays false and the destructor leaves the terminal
    // alone.
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The newline that ends the password is still shown, so later output starts on a line of its
    // own.
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH also drops input typed but not yet read, so keys pressed before the change do not
    // become part of the password.
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};


// Asks for the password on the controlling terminal, without echo.
bool AskPassword(const std::string& key_path, const SecretBuffer& password, size_t* size,
                 std::string* error) {
  // The terminal is opened by name, so asking works even when standard input and output are
  // redirected.
  UniqueFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty.valid()) {
    *error = "secret key " + key_path + " is encrypted and there is no terminal to ask for its " +
             "password on (" + std::strerror(errno) + "): give it with --password-file FILE";
    return false;
  }
  // Echo goes off before the prompt appears. Being declared after tty, this object is destroyed
  // first and restores the settings while the descriptor is still open.
  NoEcho quiet(tty.get());
  const std::string prompt = "Password for secret key " + key_path + ": ";
  if (!WriteAll(tty.get(), prompt.data(), prompt.size())) {
    *error = Cant("write to", "/dev/tty");
    return false;
  }
  size_t n = 0;
  for (;;) {
    char c;
    ssize_t got = read(tty.get(), &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = Cant("read a password from", "/dev/tty");
      return false;
    }
    // End of input ends the password as a newline does. An empty password is passed on, not
    // refused here.
    if (got == 0 || c == '\n') break;
    // Tested before the byte is stored: byte 1024 goes to index 1023, and one more is refused.
    if (n == kMaxPasswordSize) {
      *error = "the password is longer than 1024 bytes";
      return false;
    }
    password.get()[n++] = static_cast<unsigned char>(c);
  }
  if (n > 0 && password.get()[n - 1] == '\r') --n;
  *size = n;
  return true;
}

// Reads the password from the first line of `path`.
bool ReadPasswordFile(const std::string& path, const SecretBuffer& password, size_t* size,
                      std::string* error) {
  size_t n = 0;
  int failure = ReadSecretFile(path, password, &n);
  if (failure == EFBIG) {
    *error = "password file " + path + " holds a password longer than 1024 bytes";
    return false;
  }
  if (failure != 0) {
    *error = "can't read password file " + path + ": " + std::strerror(failure);
    return false;
  }
  const char* text = password.text();
  const char* next;
  const char* stop = LineEnd(text, text + n, &next);
  // A single line end may close the file; anything after it, even an empty line, is refused.
  if (next != text + n) {
    *error = "password file " + path + " holds more than one line";
    return false;
  }
  *size = static_cast<size_t>(stop - text);
  // A file of 1025 or 1026 bytes fits the buffer, which has room for "\r\n", yet may hold too long
  // a password when it has no line end.
  if (*size > kMaxPasswordSize) {
    *error = "password file " + path + " holds a password longer than 1024 bytes";
    return false;
  }
  return true;
}

}  // namespace

// sodium_init returns 0 the first time and 1 when it was done before, so both count as success. On
// failure secret_ stays null, and LoadSigningKey reports it.
SigningKey::SigningKey()
    : secret_(sodium_init() >= 0 ? static_cast<unsigned char*>(sodium_malloc(kHeldBytes))
                                 : nullptr) {}

SigningKey::~SigningKey() {
  if (secret_) sodium_free(secret_);
}

std::string SigningKey::KeyIdText() const {
  char id[kKeyIdTextSize];
  FormatKeyId(secret_, id);
  return id;
}

std::string SigningKey::KeyIdFixedText() const {
  char id[kKeyIdTextSize];
  FormatKeyIdFixed(secret_, id);
  return id;
}

// An Ed25519 secret key in libsodium's form is a 32-byte seed followed by the 32-byte public key,
// so the public half is copied out and not computed. LoadSigningKey has checked that it belongs to
// the seed.
MinisignPublicKey SigningKey::PublicKey() const {
  MinisignPublicKey key;
  std::memcpy(key.key_id, secret_, kMinisignKeyIdSize);
  crypto_sign_ed25519_sk_to_pk(key.key, secret_ + kMinisignKeyIdSize);
  return key;
}

std::string SigningKey::SignDigest(const unsigned char* digest, const std::string& trusted_comment,
                                   const std::string& untrusted_comment) const {
  const unsigned char* sk = secret_ + kMinisignKeyIdSize;
  unsigned char blob[kMinisignSignatureBytes];
  // "ED" marks the prehashed form, where the signed message is the 64-byte digest; the key file
  // says "Ed". The blob is 2 + 8 + 64 = 74 bytes.
  blob[0] = 'E';
  blob[1] = 'D';
  std::memcpy(blob + 2, secret_, kMinisignKeyIdSize);
  unsigned char* signature = blob + 2 + kMinisignKeyIdSize;
  crypto_sign_detached(signature, nullptr, digest, kBlake2b512Size, sk);

  // The global signature covers the signature and the trusted comment.
  std::string global_input(reinterpret_cast<const char*>(signature), kEd25519SignatureSize);
  // The comment's text goes in without its "trusted comment: " prefix or a line end.
  global_input += trusted_comment;
  unsigned char global[kEd25519SignatureSize];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), sk);

  auto base64 = [](const unsigned char* bytes, size_t size) {
    // The encoded length includes a NUL: the 74-byte blob gives 101, of which 100 characters are
    // kept.
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&out[0], out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the NUL
    return out;
  };
  return kUntrustedPrefix + untrusted_comment + "\n" + base64(blob, sizeof blob) + "\n" +
         kTrustedPrefix + trusted_comment + "\n" + base64(global, sizeof global) + "\n";
}

bool LoadSigningKey(const std::string& path, const std::string& password_file, SigningKey* key,
                    std::string* error) {
  // Cleared first, so that a failed load leaves the key marked as not loaded even if an earlier
  // load had succeeded.
  key->loaded_ = false;
  SecretBuffer text(kMaxKeyFileSize + 1), raw(kSecretKeyBytes);
  if (!key->secret_ || !text.ok() || !raw.ok()) {
    *error = "no memory to hold secret key " + path;
    return false;
  }
  size_t size = 0;
  int failure = ReadSecretFile(path, text, &size);
  if (failure == EFBIG) {
    *error = "secret key " + path + " is larger than 4096 bytes: not a minisign secret key";
    return false;
  }
  if (failure != 0) {
    *error = "can't read secret key " + path + ": " + std::strerror(failure);
    return false;
  }
  if (const char* why = DecodeKeyFile(text.text(), size, raw)) {
    *error = "secret key " + path + " " + why;
    return false;
  }
  const unsigned char* r = raw.get();
  if (r[0] != 'E' || r[1] != 'd') {
    *error = "secret key " + path + " is not an Ed25519 key";
    return false;
  }
  if (r[kChecksumAlgOffset] != 'B' || r[kChecksumAlgOffset + 1] != '2') {
    *error = "secret key " + path + " has an unknown checksum algorithm";
    return false;
  }
  const bool encrypted = r[kKdfOffset] == 'S' && r[kKdfOffset + 1] == 'c';
  // Two zero bytes mean a key without a password; any other value but "Sc" is refused, because the
  // bytes after it could not be read correctly.
  if (!encrypted && (r[kKdfOffset] != 0 || r[kKdfOffset + 1] != 0)) {
    *error = "secret key " + path + " is protected by an unknown key derivation";
    return false;
  }
  unsigned char* keynum = raw.get() + kKeyNumOffset;
  if (encrypted) {
    SecretBuffer password(kMaxPasswordSize + 3), stream(kKeyNumBytes);  // room for "\r\n"
    if (!password.ok() || !stream.ok()) {
      *error = "no memory to unlock secret key " + path;
      return false;
    }
    size_t password_size = 0;
    if (password_file.empty() ? !AskPassword(path, password, &password_size, error)
                              : !ReadPasswordFile(password_file, password, &password_size, error)) {
      return false;
    }
    const uint64_t ops = ReadLittleEndian64(r + kOpsOffset);
    const uint64_t mem = ReadLittleEndian64(r + kMemOffset);
    // The cost limits come from the key file, since the same values are needed to get the same
    // stream. The message shows memory in MiB: 1073741824 >> 20 is 1024.
    if (crypto_pwhash_scryptsalsa208sha256(stream.get(), kKeyNumBytes, password.text(),
                                           password_size, r + kSaltOffset, ops,
                                           static_cast<size_t>(mem)) != 0) {
      *error = "can't derive the key of secret key " + path + " from the password (scrypt with " +
               std::to_string(mem >> 20) + " MiB of memory failed)";
      return false;
    }
    // XOR with the same stream undoes the encryption in place. A wrong password leaves noise here,
    // which the checksum below detects.
    for (size_t i = 0; i < kKeyNumBytes; ++i) keynum[i] ^= stream.get()[i];
  }

  // The checksum: BLAKE2b-256 over "Ed", the key id and the secret key.
  unsigned char checksum[32];
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof checksum);
  crypto_generichash_update(&state, r, 2);
  crypto_generichash_update(&state, keynum, kChecksumOffset);
  crypto_generichash_final(&state, checksum, sizeof checksum);
  // The hash state has absorbed the secret key, so it is wiped as the key is.
  sodium_memzero(&state, sizeof state);
  const unsigned char* stored = keynum + kChecksumOffset;
  bool checks = sodium_memcmp(checksum, stored, sizeof checksum) == 0;
  sodium_memzero(checksum, sizeof checksum);
  // A zero checksum is accepted in a key without a password, as minisign may leave it so. An
  // encrypted key gets no such exception: a mismatch there is how a wrong password shows.
  if (!checks && (encrypted || !sodium_is_zero(stored, sizeof checksum))) {
    *error = encrypted ? "wrong password for secret key " + path + " (or the key is damaged)"
                       : "secret key " + path + " is damaged: its checksum does not match";
    return false;
  }
  // The secret key holds its public half; it must be the one its seed gives.
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  SecretBuffer derived(crypto_sign_SECRETKEYBYTES);
  // The first 32 bytes of the stored key serve as the seed, and the pair made from it must equal
  // the stored 64 bytes. For a key with a zero checksum, this is what still detects a damaged
  // secret key.
  if (!derived.ok() ||
      crypto_sign_seed_keypair(public_key, derived.get(), keynum + kMinisignKeyIdSize) != 0 ||
      sodium_memcmp(derived.get(), keynum + kMinisignKeyIdSize, crypto_sign_SECRETKEYBYTES) != 0) {
    *error = "secret key " + path + " is damaged: its public half does not match its secret half";
    return false;
  }
  // Copies the 72 bytes of key id and secret key; the checksum stays behind in raw and is wiped
  // with it.
  std::memcpy(key->secret_, keynum, kHeldBytes);
  key->loaded_ = true;
  return true;
}

}  // namespace tov
