#include "common/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/guards.h"

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // no progress on a nonempty rest: a failed write
      errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t ReadFull(int fd, void* buffer, size_t size) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int OpenRegularFile(int dir_fd, const char* name, struct stat* st) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return -1;
  if (fstat(fd.get(), st) != 0) return -1;
  if (!S_ISREG(st->st_mode)) {
    errno = EINVAL;
    return -1;
  }
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags == -1 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) return -1;
  return fd.release();
}

int CreateFresh(int dir_fd, const char* name, mode_t mode) {
  // Another process may put something back between the removal and the creation; a few rounds
  // settle an honest race, and an endless one fails rather than follow whatever was put there.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return -1;
    int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd != -1 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool SyncDirectory(int dir_fd) {
  if (fsync(dir_fd) == 0) return true;
  if (errno != EINVAL) return false;
  return syncfs(dir_fd) == 0;
}

bool SyncParentDirectory(const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string dir = slash ? std::string(path, static_cast<size_t>(slash - path)) : ".";
  if (dir.empty()) dir = "/";
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    // A directory that cannot be opened (no read permission) is synced with its file system.
    UniqueFd any(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!any.valid()) return false;
    sync();
    return true;
  }
  return SyncDirectory(fd.get());
}

int OpenDirectoryByOwnLinks(const char* path) {
  return OpenDirectoryByLinksOf(path, geteuid(), true);
}

int OpenDirectoryByLinksOf(const char* path, uid_t user, bool follow_last) {
  std::vector<std::string> rest;  // the components still to walk, the next one last
  auto push_path = [&rest](const std::string& p) {
    std::vector<std::string> parts;
    for (size_t start = 0; start <= p.size();) {
      size_t slash = p.find('/', start);
      if (slash == std::string::npos) slash = p.size();
      if (slash > start) parts.emplace_back(p, start, slash - start);
      start = slash + 1;
    }
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
  };
  if (path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  UniqueFd dir(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  push_path(path);
  int links = 0;
  while (dir.valid() && !rest.empty()) {
    const std::string name = rest.back();
    rest.pop_back();
    if (name == ".") continue;
    struct stat st;
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      // The last component is the one after which nothing but "." is left to walk.
      const bool last = std::all_of(rest.begin(), rest.end(),
                                    [](const std::string& part) { return part == "."; });
      if ((st.st_uid != 0 && st.st_uid != user) || (last && !follow_last) || ++links > 40) {
        errno = ELOOP;
        return -1;
      }
      char target[4096];
      ssize_t n = readlinkat(dir.get(), name.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
        errno = n <= 0 ? errno : ENAMETOOLONG;
        return -1;
      }
      if (target[0] == '/') dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      push_path(std::string(target, static_cast<size_t>(n)));
      continue;
    }
    // Never through a link: one that took the component's place since it was looked at fails.
    dir.reset(openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir.valid()) return -1;
  return openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}
