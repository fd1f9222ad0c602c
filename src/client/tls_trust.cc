#include "tls_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "updater_client.h"

namespace updater_client {

namespace {

constexpr size_t kMaxPins = 16;
// "sha256//" and the base64 of 32 bytes: 43 characters and one "=".
constexpr size_t kPinPrefixSize = 8;
constexpr size_t kPinSize = kPinPrefixSize + 44;

// The CA certificates of a transfer: a file or a hashed directory.
struct CaSource {
  // ReadCaPath fills at most one of file and dir; only CaFromEnvironment can fill both. Both empty
  // means that no CA was named.
  std::string file;
  std::string dir;
  std::string from;  // where they were named, for messages ("" : the application)
};

struct Trust {
  CaSource ca;          // empty: the system's or, when allowed, the environment's
  std::string pins;     // "" or libcurl's "sha256//...;sha256//..."
  bool environment = false;
};

// Guards `trust`. It is held just for the copy in or out, never during file checks or curl calls.
std::mutex trust_mutex;
Trust trust;

bool IsBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// One "sha256//BASE64" pin of a SHA-256.
bool IsPin(const std::string& pin) {
  if (pin.size() != kPinSize || pin.compare(0, kPinPrefixSize, "sha256//") != 0) return false;
  // The bound stops before the final "=" but includes the digit ahead of it. That keeps a NUL away
  // from the strchr below, which would match the terminator of kLastDigits.
  for (size_t i = kPinPrefixSize; i + 1 < pin.size(); ++i) {
    if (!IsBase64(pin[i])) return false;
  }
  // The last digit before the padding carries 4 bits of the hash and 2 zero bits.
  const char last = pin[pin.size() - 2];
  // These are the base64 digits whose value is a multiple of 4. 32 bytes are 256 bits: 42 digits
  // carry 252, and the 43rd carries the last 4, shifted left by 2. So "E" (4, 000100) can end a
  // hash and "F" (5, 000101) can't.
  static const char kLastDigits[] = "AEIMQUYcgkosw048";
  return pin.back() == '=' && std::strchr(kLastDigits, last) != nullptr;
}

// Splits at ';' and stops at the first bad word. An empty word is bad too, so a leading, doubled
// or trailing ';' is refused; only a wholly empty string means no pins.
Error CheckPins(const std::string& pins) {
  if (pins.empty()) return Error();
  size_t count = 0, start = 0;
  for (;;) {
    // For the last word find gives npos, which min turns into the string's size.
    const size_t end = std::min(pins.find(';', start), pins.size());
    const std::string pin = pins.substr(start, end - start);
    if (!IsPin(pin)) {
      return Fail(UPDATER_ERR_ARGUMENT,
                  "the public-key pin \"" + pin +
                      "\" is not sha256// and the base64 of a SHA-256 (44 characters)");
    }
    // Counted after the form check: the 16th pin passes, and a well-formed 17th is refused.
    if (++count > kMaxPins) {
      return Fail(UPDATER_ERR_ARGUMENT,
                  "more than " + std::to_string(kMaxPins) + " public-key pins are given");
    }
    if (end == pins.size()) return Error();
    start = end + 1;
  }
}

// The application's CA file or directory, checked now and made absolute.
Error ReadCaPath(const std::string& path, CaSource* ca) {
  *ca = CaSource();
  if (path.empty()) return Error();
  std::string absolute = path;
  // Fixed now so that a later chdir can't change which file is meant: "ca.pem" set in /opt/app
  // stays /opt/app/ca.pem.
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return Fail(UPDATER_ERR_FILE, Cant("make absolute", path));
    absolute = std::string(cwd) + "/" + path;
  }
  struct stat st;
  if (stat(absolute.c_str(), &st) != 0) {
    return Fail(UPDATER_ERR_FILE, Cant("use the CA certificates", absolute));
  }
  if (S_ISDIR(st.st_mode)) {
    // Certificates in a hashed directory are opened by name, which needs search permission (X_OK)
    // besides read.
    if (access(absolute.c_str(), R_OK | X_OK) != 0) {
      return Fail(UPDATER_ERR_FILE, Cant("read the CA directory", absolute));
    }
    ca->dir = absolute;
    return Error();
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(UPDATER_ERR_FILE, absolute + " is neither a file nor a directory of CA certificates");
  }
  if (access(absolute.c_str(), R_OK) != 0) {
    return Fail(UPDATER_ERR_FILE, Cant("read the CA file", absolute));
  }
  ca->file = absolute;
  return Error();
}

// An unset variable and an empty one both give "".
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The CA certificates that curl's variables name, as the curl tool reads them.
CaSource CaFromEnvironment() {
  CaSource ca;
  ca.file = Variable("CURL_CA_BUNDLE");
  // A bundle wins outright: the SSL_CERT_* variables aren't read then.
  if (!ca.file.empty()) {
    ca.from = "CURL_CA_BUNDLE";
    return ca;
  }
  ca.file = Variable("SSL_CERT_FILE");
  ca.dir = Variable("SSL_CERT_DIR");
  if (!ca.file.empty() && !ca.dir.empty()) {
    ca.from = "SSL_CERT_FILE and SSL_CERT_DIR";
  } else if (!ca.file.empty()) {
    ca.from = "SSL_CERT_FILE";
  } else if (!ca.dir.empty()) {
    ca.from = "SSL_CERT_DIR";
  }
  return ca;
}

std::string Describe(const CaSource& ca) {
  std::string what;
  if (!ca.file.empty()) what = ca.file;
  if (!ca.dir.empty()) what += (what.empty() ? "" : " and ") + ca.dir;
  if (what.empty()) return "the system's CA certificates";
  return "the CA certificates in " + what + (ca.from.empty() ? "" : " (from " + ca.from + ")");
}

bool IsHttps(const std::string& url) { return url.compare(0, 8, "https://") == 0; }

}  // namespace

Error SetTlsTrust(const std::string& ca_path, const std::string& pins, unsigned flags) {
  if (flags & ~UPDATER_TLS_ALLOW_ENVIRONMENT) {
    return Fail(UPDATER_ERR_ARGUMENT, "unknown TLS trust flags " + std::to_string(flags));
  }
  Error error = CheckPins(pins);
  if (!error.ok()) return error;
  Trust next;
  error = ReadCaPath(ca_path, &next.ca);
  if (!error.ok()) return error;
  next.pins = pins;
  next.environment = (flags & UPDATER_TLS_ALLOW_ENVIRONMENT) != 0;
  // Reached after every check has passed, so an error above leaves the old trust whole.
  std::lock_guard<std::mutex> hold(trust_mutex);
  trust = next;
  return Error();
}

Error ApplyTlsTrust(CURL* curl, const std::string& url, std::string* described) {
  Trust now;
  {
    std::lock_guard<std::mutex> hold(trust_mutex);
    // Copying lets this transfer use one consistent setting even if another thread calls
    // SetTlsTrust meanwhile.
    now = trust;
  }
  if (!now.pins.empty() && !IsHttps(url)) {
    return Fail(UPDATER_ERR_PIN, "can't download " + url +
                                     ": public-key pins are set, and only https:// is checked "
                                     "against them");
  }
  CaSource ca = now.ca;
  // The environment is a fallback, read anew for each transfer. Its paths aren't checked here as
  // ReadCaPath checks the application's.
  if (ca.file.empty() && ca.dir.empty() && now.environment) ca = CaFromEnvironment();
  *described = Describe(ca);
  if (!ca.file.empty() || !ca.dir.empty()) {
    // These alone: libcurl's built-in file and directory (the system's) are not used beside them.
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.file.empty() ? nullptr : ca.file.c_str());
    // libcurl copies string options, so `ca` and `now` may go out of scope before the transfer
    // runs.
    curl_easy_setopt(curl, CURLOPT_CAPATH, ca.dir.empty() ? nullptr : ca.dir.c_str());
  }
  if (!now.pins.empty()) curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, now.pins.c_str());
  return Error();
}

Error TlsFailure(CURLcode code, const std::string& url, const std::string& problem,
                 const std::string& described) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return Fail(UPDATER_ERR_CERTIFICATE, "can't download " + url +
                                               ": the server's certificate is not trusted by " +
                                               described + " (" + problem + ")");
    case CURLE_SSL_CACERT_BADFILE:
      return Fail(UPDATER_ERR_CERTIFICATE,
                  "can't download " + url + ": can't use " + described + " (" + problem + ")");
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return Fail(UPDATER_ERR_PIN, "can't download " + url +
                                       ": the server's public key is none of the pins set (" +
                                       problem + ")");
    default:
      // Ok here means "not a trust failure", not that the transfer succeeded; the caller still has
      // to report `code`.
      return Error();
  }
}

}  // namespace updater_client
