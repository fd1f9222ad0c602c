/*
 * Does the file work for the fuzz targets: scratch space, whole-file and in-memory writes, tree
 * copies and a file size cap. Callers get no error codes, since a failed write, open or check
 * prints a message and aborts the process. WriteAll carries the bytes for both disk files and
 * memfds, and CopyTree ends in WriteWholeFile for each regular file. ScratchDir and the exit
 * handler share one pointer, set on first use.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

namespace {

// Never deleted, so the path is still valid when the exit handler reads it.
std::string* scratch_dir = nullptr;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  // A nonzero result would stop the walk, so an entry that can't be removed doesn't keep the rest
  // from going.
  return 0;
}

void RemoveScratchDir() {
  // FTW_DEPTH visits a directory after its contents, when it can be removed; FTW_PHYS removes
  // symbolic links themselves instead of walking into their targets.
  if (scratch_dir) nftw(scratch_dir->c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool IsWritableDir(const char* path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK) == 0;
}

void WriteAll(int fd, const uint8_t* data, size_t size, const char* what) {
  // A write may take fewer bytes than asked: 4096 of 10000 leaves 5904 for the next round. With
  // size 0 the loop is skipped, so `data` may then be null.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) {
      std::fprintf(stderr, "fuzz: cannot write %s: %s\n", what, std::strerror(errno));
      std::abort();
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void CheckFailed(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

const std::string& ScratchDir() {
  if (!scratch_dir) {
    const char* base = std::getenv("TMPDIR");
    if (!IsWritableDir(base)) base = IsWritableDir("/dev/shm") ? "/dev/shm" : "/tmp";
    // mkdtemp replaces the six X's in place, so it needs this writable buffer.
    std::string templ = std::string(base) + "/updater-fuzz-XXXXXX";
    if (!mkdtemp(templ.data())) {
      std::fprintf(stderr, "fuzz: cannot make a scratch directory in %s: %s\n", base,
                   std::strerror(errno));
      std::abort();
    }
    scratch_dir = new std::string(templ);
    std::atexit(RemoveScratchDir);
  }
  return *scratch_dir;
}

void LimitWrittenFileSize(uint64_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit;
  FUZZ_CHECK(getrlimit(RLIMIT_FSIZE, &limit) == 0);
  // Only the soft limit is lowered, and a tighter one already in force is kept.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > bytes) {
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    FUZZ_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
  }
}

void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "fuzz: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    std::abort();
  }
  WriteAll(fd, data, size, path.c_str());
  FUZZ_CHECK(::close(fd) == 0);
}

MemFile::MemFile(const char* name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
  if (fd_ < 0) {
    std::fprintf(stderr, "fuzz: memfd_create: %s\n", std::strerror(errno));
    std::abort();
  }
}

MemFile::~MemFile() { ::close(fd_); }

void MemFile::Fill(const uint8_t* data, size_t size) {
  // Truncating drops the tail of a longer earlier input but leaves the offset alone; without the
  // seek, writing would start at the old offset and leave a gap of zeros.
  FUZZ_CHECK(ftruncate(fd_, 0) == 0);
  FUZZ_CHECK(lseek(fd_, 0, SEEK_SET) == 0);
  WriteAll(fd_, data, size, "an in-memory file");
  FUZZ_CHECK(lseek(fd_, 0, SEEK_SET) == 0);
}

std::string MemFile::Contents() const {
  std::string out;
  char buf[8192];
  off_t pos = 0;
  for (;;) {
    // pread leaves the shared file offset where it was.
    ssize_t n = ::pread(fd_, buf, sizeof buf, pos);
    FUZZ_CHECK(n >= 0);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  return out;
}

void CopyTree(const std::string& from, const std::string& to) {
  struct stat st;
  FUZZ_CHECK(lstat(from.c_str(), &st) == 0);
  if (S_ISDIR(st.st_mode)) {
    FUZZ_CHECK(mkdir(to.c_str(), st.st_mode & 07777) == 0);
    DIR* dir = opendir(from.c_str());
    FUZZ_CHECK(dir != nullptr);
    while (struct dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      CopyTree(from + "/" + e->d_name, to + "/" + e->d_name);
    }
    closedir(dir);
    return;
  }
  // lstat doesn't follow links, so a symbolic link in the tree aborts here.
  FUZZ_CHECK(S_ISREG(st.st_mode));
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(in >= 0);
  std::string data;
  char buf[8192];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) != 0;) {
    FUZZ_CHECK(n > 0);
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(in);
  WriteWholeFile(to, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  // The file was created with 0644 less the umask, so its mode is set explicitly.
  FUZZ_CHECK(chmod(to.c_str(), st.st_mode & 07777) == 0);
}

}  // namespace fuzz
