#include "access.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/guards.h"
#include "common/io.h"

namespace updater_client {

namespace {

// At most this much of a polkit action file is read.
constexpr size_t kPolicyLimit = 1 << 20;

std::string Dirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string Uid() { return "uid " + std::to_string(geteuid()); }

// Belongs to root and cannot be written by its group or by others.
bool RootOnly(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string Owner(const struct stat& st) { return "uid " + std::to_string(st.st_uid); }

std::string Mode(const struct stat& st) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return octal;
}

// Whether this user may create, replace and remove entries in the directory `path`.
bool Writable(const std::string& path) {
  return faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// What of an installation an update could not change.
struct Unwritable {
  std::string path;    // "" when the update could change everything
  int error = 0;       // why the directory `path` cannot be written (errno)
  bool owned = false;  // `path` is a file of another user's in a sticky directory
  uid_t owner = 0;     // its owner
};

// The first directory of the tree `root` (itself first) that this user cannot write: an update
// creates, replaces and removes files in any of them; or the first file that this user may not
// replace or remove because a sticky directory keeps it for its owner. Symbolic links are not
// followed.
Unwritable FirstUnwritable(const std::string& root) {
  Unwritable found;
  const uid_t me = geteuid();
  std::vector<std::string> pending = {root};
  while (!pending.empty()) {
    const std::string dir = pending.back();
    pending.pop_back();
    if (!Writable(dir)) {
      found.path = dir;
      found.error = errno;
      return found;
    }
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat dir_st;
    DIR* listing = fd.valid() && fstat(fd.get(), &dir_st) == 0 ? fdopendir(fd.get()) : nullptr;
    if (!listing) continue;  // not listed: its entries are the updater's to find
    fd.release();
    UniqueDir owned(listing);
    const bool sticky = (dir_st.st_mode & S_ISVTX) != 0 && dir_st.st_uid != me && me != 0;
    while (struct dirent* entry = readdir(listing)) {
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN || sticky) {
        struct stat st;
        if (fstatat(dirfd(listing), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
        if (sticky && st.st_uid != me) {
          found.path = dir + "/" + name;
          found.owned = true;
          found.owner = st.st_uid;
          return found;
        }
      }
      if (is_dir) pending.push_back(dir + "/" + name);
    }
  }
  return found;
}

// The text of the annotation `key` that starts at `at` in an action file: what stands between
// the next '>' and the following '<', without surrounding white space.
std::string AnnotationValue(const std::string& text, size_t at) {
  const size_t open = text.find('>', at);
  if (open == std::string::npos) return "";
  const size_t close = text.find('<', open + 1);
  if (close == std::string::npos) return "";
  size_t begin = open + 1, end = close;
  while (begin < end && std::strchr(" \t\r\n", text[begin])) ++begin;
  while (end > begin && std::strchr(" \t\r\n", text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The polkit action file in `actions_dir` that lets pkexec run `program` (its
// "org.freedesktop.policykit.exec.path" annotation names it), or "" when none does.
std::string PolicyNaming(const std::string& actions_dir, const std::string& program) {
  UniqueFd fd(open(actions_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = fd.valid() ? fdopendir(fd.get()) : nullptr;
  if (!listing) return "";
  fd.release();
  UniqueDir owned(listing);
  const std::string suffix = ".policy";
  const std::string key = "\"org.freedesktop.policykit.exec.path\"";
  while (struct dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    struct stat st;
    UniqueFd file(OpenRegularFile(dirfd(listing), name.c_str(), &st));
    if (!file.valid()) continue;
    std::string text(std::min(static_cast<size_t>(st.st_size), kPolicyLimit), '\0');
    const ssize_t n = ReadFull(file.get(), &text[0], text.size());
    if (n <= 0) continue;
    text.resize(static_cast<size_t>(n));
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      if (AnnotationValue(text, at + key.size()) == program) return actions_dir + "/" + name;
    }
  }
  return "";
}

Error Cannot(const std::string& install, const std::string& why) {
  return Fail(UPDATER_ERR_PERMISSION, "this user (" + Uid() + ") cannot apply an update to " +
                                          install + ": " + why);
}

// Whether the privileged entry point can update `install` for this user: the reasons why not
// go into the error.
Error CheckPrivileged(const std::string& updater, const std::string& install,
                      const std::string& unwritable, Access* judged) {
  const std::string not_writable = unwritable + " is not writable by this user";
  struct stat st;
  if (unwritable != install) {
    return Cannot(install, not_writable + ", while the installation directory is: a privileged "
                               "update is made only to an installation that root alone may "
                               "change");
  }
  // The entry point updates the directory that it is installed in, and nothing else.
  if (Dirname(updater) != install) {
    return Cannot(install, not_writable + ", and the updater " + updater +
                               " is not installed in it (a privileged update is made by the "
                               "updater installed in the installation's own directory)");
  }
  const std::string entry = install + "/" + kEntryPointName;
  if (lstat(entry.c_str(), &st) != 0) {
    return Cannot(install, not_writable + ", and no privileged entry point " + entry +
                               " is installed (" + std::strerror(errno) + ")");
  }
  if (!S_ISREG(st.st_mode) || !RootOnly(st) || access(entry.c_str(), X_OK) != 0) {
    return Cannot(install, not_writable + ", and the privileged entry point " + entry +
                               " is not an executable file that root alone may change");
  }
  for (const std::string& file : {updater, updater + kTrustedKeySuffix}) {
    if (lstat(file.c_str(), &st) != 0) {
      return Cannot(install, "the privileged entry point needs " + file + " (" +
                                 std::strerror(errno) + ")");
    }
    if (!S_ISREG(st.st_mode) || !RootOnly(st)) {
      return Cannot(install, "the privileged entry point needs " + file +
                                 " as a file that root alone may change (it belongs to " +
                                 Owner(st) + ", mode " + Mode(st) + ")");
    }
  }
  // The installation and every directory above it: whoever may change one of them may put
  // other files in the place of the installation's.
  for (std::string dir = install;; dir = Dirname(dir)) {
    if (lstat(dir.c_str(), &st) != 0) {
      return Fail(UPDATER_ERR_FILE, Cant("examine", dir));
    }
    if (!RootOnly(st)) {
      return Cannot(install, not_writable + ", and the privileged entry point refuses it: " +
                                 dir + " may be changed by " +
                                 (st.st_uid != 0 ? Owner(st) : std::string("others than root")));
    }
    if (dir == "/") break;
  }
  const std::string pkexec = UPDATER_PKEXEC_PATH;
  if (lstat(pkexec.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      access(pkexec.c_str(), X_OK) != 0) {
    return Cannot(install, not_writable + ", and " + pkexec +
                               " (Debian package pkexec) is not installed to start its "
                               "privileged entry point " + entry);
  }
  if (PolicyNaming(UPDATER_POLKIT_ACTIONS_DIR, entry).empty()) {
    return Cannot(install, not_writable + ", and no polkit action in " +
                               UPDATER_POLKIT_ACTIONS_DIR + " names its privileged entry point " +
                               entry);
  }
  judged->how = UPDATER_ACCESS_PRIVILEGED;
  judged->entry = entry;
  return Error();
}

Error Resolve(const char* path, const char* what, std::string* out) {
  if (!path || !*path) return Fail(UPDATER_ERR_ARGUMENT, std::string("no ") + what + " given");
  char resolved[PATH_MAX];
  if (!realpath(path, resolved)) {
    const int code = errno == ENOENT || errno == ENOTDIR ? UPDATER_ERR_ARGUMENT : UPDATER_ERR_FILE;
    return Fail(code, Cant(std::string("find the ") + what, path));
  }
  *out = resolved;
  return Error();
}

}  // namespace

std::string RefusalCause(int status, const std::string& said, const std::string& install) {
  const std::string in_brackets = said.empty() ? "" : " (" + said + ")";
  switch (status) {
    case 126:
      return "authorization to update " + install + " was dismissed or refused" + in_brackets;
    case 127:
      return "pkexec could not start the updater's privileged entry point" + in_brackets;
    case 1:
      return "the updater's privileged entry point refused to update " + install + in_brackets;
    default:
      return "the updater's privileged entry point ended with status " + std::to_string(status) +
             in_brackets;
  }
}

Error CheckAccess(const char* updater_program, const char* install_dir, Access* access) {
  *access = Access();
  std::string updater, install;
  Error error = Resolve(updater_program, "updater program", &updater);
  if (error.ok()) error = Resolve(install_dir, "installation directory", &install);
  if (!error.ok()) return error;
  access->install = install;
  struct stat st;
  if (stat(install.c_str(), &st) != 0) return Fail(UPDATER_ERR_FILE, Cant("examine", install));
  if (!S_ISDIR(st.st_mode)) {
    return Fail(UPDATER_ERR_ARGUMENT, "the installation " + install + " is not a directory");
  }
  const Unwritable unwritable = FirstUnwritable(install);
  if (unwritable.path.empty()) {
    access->how = UPDATER_ACCESS_DIRECT;
    return Error();
  }
  if (unwritable.error == EROFS) {
    return Cannot(install, "it is on a read-only file system");
  }
  if (unwritable.owned) {
    return Cannot(install, unwritable.path + " belongs to uid " +
                               std::to_string(unwritable.owner) +
                               ", and its directory lets only a file's owner replace or remove "
                               "it");
  }
  return CheckPrivileged(updater, install, unwritable.path, access);
}

}  // namespace updater_client
