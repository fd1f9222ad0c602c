/*
 * Reads small files into memory and larger ones into a descriptor, from a local path or an http(s)
 * URL. ParseLocation tells the two apart and Beside derives the location of a neighbouring file;
 * FetchSmall and FetchRest then branch on Location::url. For a URL they hand libcurl a Transfer,
 * which the callbacks update while curl_easy_perform runs. A callback stops a transfer by leaving
 * a flag there and returning a failure value, so the callers look at the flags before the general
 * libcurl error. The time limits are shared by all requests and can be changed with SetTimeLimits.
 */
#include "fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/guards.h"
#include "common/io.h"
#include "tls_trust.h"

namespace updater_client {

namespace {

// A connection that cannot be made in this time fails; a transfer that moves less than one
// byte a second for kStallSeconds is given up as stalled (and resumes when called again).
constexpr long kConnectSeconds = 30;
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 5;
constexpr size_t kCopyChunk = 256 * 1024;

// Atomic because SetTimeLimits may run while another thread starts a download. Each request loads
// its limit once, so a change affects only requests set up afterwards.
std::atomic<unsigned> small_seconds{kDefaultSmallSeconds};
std::atomic<unsigned> package_seconds{kDefaultPackageSeconds};

// compare clamps to the length of the text, so a text shorter than the prefix simply doesn't
// match.
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%20b" into "a b". It returns false for an escape that is cut short, has a non-hex digit
// or stands for a NUL byte; *out then holds only what was decoded before it.
bool PercentDecode(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    char c = static_cast<char>(high * 16 + low);
    // The result is used as a C string path, which a NUL would silently end early.
    if (c == '\0') return false;
    out->push_back(c);
    // Skips the two digits; the loop's own step skips the '%'.
    i += 2;
  }
  return true;
}

// Encodes a slash as well, so the name stays a single path segment: "a/b" becomes "a%2Fb".
std::string PercentEncode(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that those above 127 give a table index from 0 to 15: 0xE9
  // becomes "%E9". A signed char could give a negative index.
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// libcurl's global state is set up once, on the first use of the network.
Error InitCurl() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // call_once keeps two threads from running the global setup together. The result is static, so
  // after a failed setup every later call reports that failure without trying again.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    return Fail(UPDATER_ERR_NETWORK,
                std::string("can't set up libcurl: ") + curl_easy_strerror(result));
  }
  return Error();
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using UniqueCurl = std::unique_ptr<CURL, CurlDeleter>;

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  // A download into a file: its descriptor, the whole size and the bytes it holds.
  int fd = -1;
  // Stays 0 for a fetch into memory, where the total is not known; the progress function is then
  // given 0 as the total.
  uint64_t size = 0;
  // Must not exceed `size`: OnFileData works out the room left as size - have, in unsigned
  // arithmetic.
  uint64_t have = 0;
  uint64_t asked_from = 0;  // the range start that was asked for (0: the whole)
  // A fetch into memory.
  std::string* memory = nullptr;
  size_t limit = 0;

  Progress progress;
  // Set with the first piece of the body, so the status is judged once and not for each piece.
  bool body_started = false;
  long range_start = -1;  // the start of the last response's Content-Range, -1 without one
  long refused_status = 0;  // an error status answered with a body
  bool restart_whole = false;  // the range answer does not start where asked
  bool too_large = false;
  // Kept here because errno may have changed by the time curl_easy_perform returns.
  int write_errno = 0;
  bool cancelled = false;
};

// libcurl calls this once for each header line, without a terminating NUL, hence the copy into a
// string. "Content-Range: bytes 500-999/1000" sets range_start to 500. Returning anything other
// than n would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string line(data, n);
  if (StartsWith(line, "HTTP/")) t->range_start = -1;  // a new response (after a redirect)
  const char kName[] = "content-range:";
  if (line.size() > sizeof kName - 1 && strncasecmp(line.c_str(), kName, sizeof kName - 1) == 0) {
    const char* p = line.c_str() + sizeof kName - 1;
    while (*p == ' ' || *p == '\t') ++p;
    if (strncasecmp(p, "bytes ", 6) == 0) {
      char* end = nullptr;
      long long start = std::strtoll(p + 6, &end, 10);
      if (end != p + 6 && *end == '-' && start >= 0) t->range_start = static_cast<long>(start);
    }
  }
  return n;
}

// The first bytes of a body decide what they are: the rest after the bytes already held (206
// from where they end), the whole (200: the file starts over), or an error page (not kept).
bool AcceptBody(Transfer* t) {
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 206) {
    // Bytes from another offset would be written in the wrong place, so the transfer is stopped
    // and FetchRest asks for the whole file. A partial answer to a request without a range is
    // turned down as well.
    if (t->asked_from == 0 || t->range_start != static_cast<long>(t->asked_from)) {
      t->restart_whole = true;
      return false;
    }
    return true;
  }
  if (status >= 200 && status < 300) {
    // The server ignored the range. With 300 bytes held and a 200 answer, the file is emptied and
    // counting restarts at 0, as this body begins with the first byte.
    if (t->have > 0) {
      if (ftruncate(t->fd, 0) != 0) {
        t->write_errno = errno;
        return false;
      }
      t->have = 0;
    }
    return true;
  }
  t->refused_status = status;
  return false;
}

// Returning fewer bytes than were given makes libcurl end the transfer with an error. Each such
// path first notes its cause in the Transfer, which is how FetchRest can tell them apart.
size_t OnFileData(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->body_started) {
    t->body_started = true;
    if (!AcceptBody(t)) return 0;
  }
  // Compared with the room left rather than as have + n, which could overflow. Nothing of the
  // piece that goes too far is written.
  if (n > t->size - t->have) {
    t->too_large = true;
    return 0;
  }
  size_t done = 0;
  while (done < n) {
    // The offset is given explicitly, so neither a resumed download nor one restarted after
    // truncation depends on the descriptor's file position.
    ssize_t w = pwrite(t->fd, data + done, n - done, static_cast<off_t>(t->have + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t->write_errno = w < 0 ? errno : EIO;
      // Counts the part of this piece that did reach the file, so the next download can resume
      // right after it.
      t->have += done;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  t->have += n;
  return n;
}

size_t OnMemoryData(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->body_started) {
    t->body_started = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
      t->refused_status = status;
      return 0;
    }
  }
  // The string starts empty and never grows past the limit, so this subtraction cannot wrap.
  if (n > t->limit - t->memory->size()) {
    t->too_large = true;
    return 0;
  }
  t->memory->append(data, n);
  return n;
}

// Passes on the bytes done so far and returns false once the user's function has answered with
// non-zero. `cancelled` is not cleared again, so the caller can still see it after the transfer
// has ended.
bool ReportProgress(Transfer* t) {
  const uint64_t done = t->memory ? t->memory->size() : t->have;
  if (t->progress.fn && t->progress.fn(t->progress.user, done, t->size) != 0) {
    t->cancelled = true;
  }
  return !t->cancelled;
}

// libcurl's own counters are ignored because they cover only the current request, not the bytes
// held from earlier ones. A non-zero result aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return ReportProgress(static_cast<Transfer*>(user)) ? 0 : 1;
}

void SetUpRequest(CURL* curl, const std::string& url, char* error_buffer, unsigned seconds) {
  // Limits the whole request, connecting and redirects included, whereas the low-speed options
  // below end a transfer that has merely stalled.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(seconds));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps libcurl from using signals for its timeouts, which would be a hazard in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A feed fetched over https is not followed to plain http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                   StartsWith(url, "https://") ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "updater-client/1");
}

std::string CurlProblem(CURLcode code, const char* error_buffer) {
  // The buffer has the more specific text but stays empty when libcurl wrote nothing there, hence
  // the fallback.
  return error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
}

Error HttpRefused(const std::string& url, long status) {
  return Fail(UPDATER_ERR_HTTP,
              "can't download " + url + ": the server answered HTTP " + std::to_string(status));
}

Error FetchSmallFile(const std::string& path, size_t limit, std::string* data) {
  struct stat st;
  UniqueFd fd(OpenRegularFile(AT_FDCWD, path.c_str(), &st));
  if (!fd.valid()) return Fail(UPDATER_ERR_FILE, Cant("open", path));
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return Fail(UPDATER_ERR_FILE, path + " is larger than " + std::to_string(limit) + " bytes");
  }
  // One byte over the limit is asked for, because the file may have grown since its size was
  // taken. With a limit of 100, reading 101 bytes proves it too large.
  data->assign(limit + 1, '\0');
  ssize_t n = ReadFull(fd.get(), &(*data)[0], data->size());
  if (n < 0) return Fail(UPDATER_ERR_FILE, Cant("read", path));
  if (static_cast<size_t>(n) > limit) {
    return Fail(UPDATER_ERR_FILE, path + " is larger than " + std::to_string(limit) + " bytes");
  }
  data->resize(static_cast<size_t>(n));
  return Error();
}

// Continues the copy at offset *have, so an interrupted one resumes where it stopped. The Transfer
// serves only for counting and progress here; libcurl is not involved.
Error FetchRestFromFile(const std::string& path, int fd, uint64_t size, uint64_t* have,
                        const Progress& progress) {
  struct stat st;
  UniqueFd source(OpenRegularFile(AT_FDCWD, path.c_str(), &st));
  if (!source.valid()) return Fail(UPDATER_ERR_FILE, Cant("open", path));
  Transfer t;
  t.size = size;
  t.have = *have;
  t.progress = progress;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyChunk]);
  if (!buffer) return Fail(UPDATER_ERR_NO_MEMORY, "out of memory copying " + path);
  Error result;
  for (;;) {
    // Asked before each chunk, so a cancel takes effect after at most one more kCopyChunk.
    if (!ReportProgress(&t)) {
      result = Fail(UPDATER_ERR_CANCELLED, "the download of " + path + " was cancelled");
      break;
    }
    ssize_t n = pread(source.get(), buffer.get(), kCopyChunk, static_cast<off_t>(t.have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Fail(UPDATER_ERR_FILE, Cant("read", path));
      break;
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > t.size - t.have) {
      result = Fail(UPDATER_ERR_SIZE, path + " is larger than the " + std::to_string(size) +
                                          " bytes the feed lists");
      break;
    }
    ssize_t w = pwrite(fd, buffer.get(), static_cast<size_t>(n), static_cast<off_t>(t.have));
    if (w != n) {
      // A short write sets no errno, so one is chosen for the message: ENOSPC when some bytes
      // fitted, EIO when none did.
      if (w >= 0) errno = w == 0 ? EIO : ENOSPC;
      const int code = errno == ENOSPC || errno == EDQUOT ? UPDATER_ERR_SPACE : UPDATER_ERR_FILE;
      result = Fail(code, Cant("write the copy of", path));
      break;
    }
    t.have += static_cast<uint64_t>(n);
  }
  *have = t.have;
  // Reached with *have already updated, on failure too, so a later call can go on from there. A
  // source that ended early is caught here.
  if (result.ok() && t.have != size) {
    result = Fail(UPDATER_ERR_SIZE, path + " has " + std::to_string(t.have) +
                                        " bytes, but the feed lists " + std::to_string(size));
  }
  return result;
}

}  // namespace

Error ParseLocation(const std::string& text, Location* location) {
  *location = Location();
  if (text.empty()) return Fail(UPDATER_ERR_ARGUMENT, "no feed location given");
  if (StartsWith(text, "http://") || StartsWith(text, "https://")) {
    location->url = true;
    location->text = text;
    return Error();
  }
  if (StartsWith(text, "file://")) {
    std::string rest = text.substr(7);
    if (StartsWith(rest, "localhost/")) rest = rest.substr(9);
    if (rest.empty() || rest[0] != '/') {
      return Fail(UPDATER_ERR_ARGUMENT, text + " is not a file URL on this machine");
    }
    if (!PercentDecode(rest, &location->text)) {
      return Fail(UPDATER_ERR_ARGUMENT, text + " has a malformed %-escape");
    }
    return Error();
  }
  size_t colon = text.find("://");
  if (colon != std::string::npos && text.find('/') > colon) {
    return Fail(UPDATER_ERR_ARGUMENT,
                text + ": only http://, https:// and file:// URLs or paths are read");
  }
  location->text = text;
  return Error();
}

Location Beside(const Location& of, const std::string& name) {
  Location location;
  location.url = of.url;
  if (of.url) {
    std::string base = of.text;
    size_t host = base.find("://") + 3;
    size_t cut = base.find_first_of("?#", host);
    if (cut != std::string::npos) base.resize(cut);
    size_t path = base.find('/', host);
    if (path == std::string::npos) {
      base += "/";
    } else {
      base.resize(base.rfind('/') + 1);
    }
    location.text = base + PercentEncode(name);
  } else {
    size_t slash = of.text.rfind('/');
    location.text = slash == std::string::npos ? name : of.text.substr(0, slash + 1) + name;
  }
  return location;
}

// Zero restores the default for that limit.
void SetTimeLimits(unsigned small, unsigned package) {
  small_seconds = small ? small : kDefaultSmallSeconds;
  package_seconds = package ? package : kDefaultPackageSeconds;
}

Error FetchSmall(const Location& from, size_t limit, std::string* data,
                 const Progress& progress) {
  // Cleared first because OnMemoryData appends and measures the limit against the string's size.
  // After a failure the string may hold part of a body.
  data->clear();
  if (!from.url) return FetchSmallFile(from.text, limit, data);
  Error error = InitCurl();
  if (!error.ok()) return error;
  UniqueCurl curl(curl_easy_init());
  if (!curl) return Fail(UPDATER_ERR_NO_MEMORY, "can't set up a download of " + from.text);
  char error_buffer[CURL_ERROR_SIZE] = "";
  Transfer t;
  t.curl = curl.get();
  t.memory = data;
  t.limit = limit;
  t.progress = progress;
  const unsigned seconds = small_seconds.load();
  SetUpRequest(curl.get(), from.text, error_buffer, seconds);
  std::string trusted;
  error = ApplyTlsTrust(curl.get(), from.text, &trusted);
  if (!error.ok()) return error;
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, OnMemoryData);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);
  // Asked once before connecting, so a cancel that is already pending causes no network traffic.
  if (!ReportProgress(&t)) {
    return Fail(UPDATER_ERR_CANCELLED, "the download of " + from.text + " was cancelled");
  }
  CURLcode code = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // The flags come before the libcurl code: a transfer stopped by a callback yields only a general
  // code, which would hide the real cause.
  if (t.cancelled) {
    return Fail(UPDATER_ERR_CANCELLED, "the download of " + from.text + " was cancelled");
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return Fail(UPDATER_ERR_NETWORK, "can't download " + from.text + ": it took longer than " +
                                         std::to_string(seconds) + " s");
  }
  if (t.refused_status != 0) return HttpRefused(from.text, t.refused_status);
  if (t.too_large) {
    return Fail(UPDATER_ERR_HTTP, "can't download " + from.text + ": it is larger than " +
                                      std::to_string(limit) + " bytes");
  }
  error = TlsFailure(code, from.text, CurlProblem(code, error_buffer), trusted);
  if (!error.ok()) return error;
  if (code != CURLE_OK) {
    return Fail(UPDATER_ERR_NETWORK,
                "can't download " + from.text + ": " + CurlProblem(code, error_buffer));
  }
  // An answer without a body doesn't reach OnMemoryData, so an empty 404 is caught only here.
  if (status < 200 || status >= 300) return HttpRefused(from.text, status);
  return Error();
}

// On entry *have is the number of bytes `fd` already holds and must not exceed `size`; on return
// it is the number held now. Success means that exactly `size` bytes are there, not that their
// content was checked.
Error FetchRest(const Location& from, int fd, uint64_t size, uint64_t* have,
                const Progress& progress) {
  if (!from.url) return FetchRestFromFile(from.text, fd, size, have, progress);
  Error error = InitCurl();
  if (!error.ok()) return error;
  UniqueCurl curl(curl_easy_init());
  if (!curl) return Fail(UPDATER_ERR_NO_MEMORY, "can't set up a download of " + from.text);

  // A range answer that does not start where it was asked for is asked again, whole.
  for (int attempt = 0; attempt < 2; ++attempt) {
    char error_buffer[CURL_ERROR_SIZE] = "";
    Transfer t;
    t.curl = curl.get();
    t.fd = fd;
    t.size = size;
    t.have = *have;
    // Kept apart from t.have, which moves as data arrives, so the answer can be compared with the
    // offset that was requested.
    t.asked_from = t.have;
    t.progress = progress;
    // Clears the options of the first attempt. Its range would otherwise still be set on the
    // second, which asks for the whole file and sets none.
    curl_easy_reset(curl.get());
    const unsigned seconds = package_seconds.load();
    SetUpRequest(curl.get(), from.text, error_buffer, seconds);
    std::string trusted;
    error = ApplyTlsTrust(curl.get(), from.text, &trusted);
    if (!error.ok()) return error;
    // "500-" asks for everything from byte 500 to the end.
    std::string range = std::to_string(t.have) + "-";
    if (t.have > 0) curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, OnFileData);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);
    if (!ReportProgress(&t)) {
      return Fail(UPDATER_ERR_CANCELLED, "the download of " + from.text + " was cancelled");
    }
    CURLcode code = curl_easy_perform(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    *have = t.have;
    // 416 means there is nothing at the requested offset, for instance when the server's file is
    // no longer than what is already held. The bytes held are then given up and the whole file is
    // fetched.
    if (status == 416 && t.asked_from > 0 && attempt == 0) {
      t.restart_whole = true;
    }
    // Restarts only once. If the second answer is unsuitable too, the stopped transfer falls
    // through to the error checks below.
    if (t.restart_whole && attempt == 0) {
      if (ftruncate(fd, 0) != 0) {
        return Fail(UPDATER_ERR_FILE, Cant("truncate the download of", from.text));
      }
      *have = 0;
      continue;
    }
    const std::string done =
        " (" + std::to_string(t.have) + " of " + std::to_string(size) +
        " bytes are here; the next download resumes from there)";
    if (t.cancelled) {
      return Fail(UPDATER_ERR_CANCELLED, "the download of " + from.text + " was cancelled" + done);
    }
    if (t.refused_status != 0) return HttpRefused(from.text, t.refused_status);
    if (t.write_errno != 0) {
      // Restored because the choice of code and the message both go by errno.
      errno = t.write_errno;
      const int code = errno == ENOSPC || errno == EDQUOT ? UPDATER_ERR_SPACE : UPDATER_ERR_FILE;
      return Fail(code, Cant("write the download of", from.text));
    }
    if (t.too_large) {
      return Fail(UPDATER_ERR_SIZE, from.text + " is larger than the " + std::to_string(size) +
                                        " bytes the feed lists");
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return Fail(UPDATER_ERR_NETWORK, "can't download " + from.text + ": it took longer than " +
                                           std::to_string(seconds) + " s" + done);
    }
    error = TlsFailure(code, from.text, CurlProblem(code, error_buffer), trusted);
    if (!error.ok()) return error;
    if (code != CURLE_OK) {
      return Fail(UPDATER_ERR_NETWORK,
                  "can't download " + from.text + ": " + CurlProblem(code, error_buffer) + done);
    }
    if (status < 200 || status >= 300) return HttpRefused(from.text, status);
    // A transfer that libcurl considers complete can still be shorter than the feed says.
    if (t.have != size) {
      return Fail(UPDATER_ERR_SIZE, from.text + " has " + std::to_string(t.have) +
                                        " bytes, but the feed lists " + std::to_string(size));
    }
    // A last report, so the user's function sees the full size reached. Its answer no longer
    // changes the result.
    ReportProgress(&t);
    return Error();
  }
  return Fail(UPDATER_ERR_HTTP, "can't download " + from.text +
                                    ": the server does not answer with the bytes asked for");
}

}  // namespace updater_client
