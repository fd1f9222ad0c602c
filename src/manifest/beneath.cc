#include "manifest/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "common/guards.h"

namespace {

// How far above a link's directory the walk towards "/" goes before it gives up; deeper than any
// real file system.
constexpr int kMaxDepth = 4096;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the directory open at `dir` (consumed) is `root` or lies below it: walks up through ".."
// until it meets `root`, or "/" (which is its own parent).
bool Below(UniqueFd dir, const struct stat& root) {
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    struct stat here;
    if (fstat(dir.get(), &here) != 0) return false;
    if (SameFile(here, root)) return true;
    UniqueFd up(openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above;
    if (!up.valid() || fstat(up.get(), &above) != 0 || SameFile(above, here)) return false;
    dir = std::move(up);
  }
  return false;
}

}  // namespace

namespace {

// Whether the kernel resolves the directories on the way to `path` (up to its last slash) without
// leaving the installation, in one call: openat2 with RESOLVE_BENEATH refuses any step out of it,
// through ".." or a link. A yes is the walk's answer as well; anything else (an absolute link,
// a missing or linked-away component, a kernel without openat2) is left to the walk, which tells
// links that only look out from those that lead out.
bool ResolvesBeneath(const char* path, const char* last) {
  const std::string dir(path, static_cast<size_t>(last - path));
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  UniqueFd fd(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how)));
  return fd.valid();
}

}  // namespace

bool StaysBeneath(const char* path, std::string* link) {
  const char* last = std::strrchr(path, '/');
  if (!last) return true;  // directly in the installation
  if (last != path && ResolvesBeneath(path, last)) return true;
  struct stat root;
  bool have_root = false;
  const std::string p(path);
  const size_t end = static_cast<size_t>(last - path);
  for (size_t slash = p.find('/'); slash != std::string::npos && slash <= end;
       slash = p.find('/', slash + 1)) {
    if (slash == 0 || p[slash - 1] == '/') continue;  // an empty component
    const std::string prefix = p.substr(0, slash);
    struct stat st;
    // Whatever does not exist, or is no directory, ends the walk: nothing lies beyond it yet.
    if (lstat(prefix.c_str(), &st) != 0) return true;
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISLNK(st.st_mode)) return true;
    UniqueFd dir(open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return true;  // a link to no directory leads nowhere
    if (!have_root) {
      if (stat(".", &root) != 0) {
        *link = prefix;
        return false;
      }
      have_root = true;
    }
    if (!Below(std::move(dir), root)) {
      *link = prefix;
      return false;
    }
  }
  return true;
}
