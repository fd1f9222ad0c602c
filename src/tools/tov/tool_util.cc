/*
 * Turns command lines, files and directory trees into results that a command can act on or hand
 * back as its exit code. A command first calls ParseCommandLine, where -1 means go on and 0 or 2
 * ends it, and reports later errors through Fail, which gives 1. The file helpers leave the cause
 * in errno or put a finished message in *error; Cant builds such messages from errno, so it must
 * run before another call changes it. ScanTree fills a Tree that CopyTree replays under another
 * root, relying on the order of the map.
 */
#include "tools/tov/tool_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/tov_archive.h"
#include "common/guards.h"
#include "common/io.h"
#include "common/status.h"
#include "manifest/install_path.h"

namespace tov {

// No newline is added after the usage text, so `usage` must end with its own.
int UsageError(const char* usage, const std::string& problem) {
  std::fprintf(stderr, "tov: %s\n%s", problem.c_str(), usage);
  return 2;
}

void PrintVersion() { tools::PrintVersion("tov"); }

// argc must be at least 1: argv[0] is the command, not the program, and the words are taken from
// argv + 1 on.
int ParseCommandLine(int argc, char** argv, const char* usage, const std::vector<KnownOption>& known,
                     size_t min_words, size_t max_words, CommandLine* line) {
  *line = tools::ReadCommandLine(std::vector<std::string>(argv + 1, argv + argc), known);
  // Help and version win over any other problem of the line, wherever they stand.
  if (line->help) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (line->version) {
    PrintVersion();
    return 0;
  }
  const std::string command = argv[0];
  switch (line->problem) {
    case tools::LineProblem::kNone: break;
    case tools::LineProblem::kUnknownOption:
      return UsageError(usage, command + " has no option " + line->option);
    case tools::LineProblem::kMissingValue:
      return UsageError(usage, line->option + " needs " + line->value_name);
    case tools::LineProblem::kUnwantedValue:
      return UsageError(usage, line->option + " takes no value");
  }
  // Words are counted only after the options proved good. With both limits at 2, three words give
  // "takes fewer arguments (3 given)".
  if (line->words.size() < min_words || line->words.size() > max_words) {
    return UsageError(usage, command + (line->words.size() < min_words ? " needs more" : " takes fewer") +
                                 " arguments (" + std::to_string(line->words.size()) + " given)");
  }
  return -1;
}

std::string PackagePath(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
  // examined comes back unchanged, and the caller's open then reports it.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? path + "/update.tov" : path;
}

TovArchive* OpenArchive(const std::string& path, std::string* error) {
  // The "e" sets close-on-exec, so a program started later does not inherit the descriptor.
  FILE* stream = std::fopen(path.c_str(), "rbe");
  struct stat st;
  if (!stream) {
    *error = Cant("open", path);
    return nullptr;
  }
  // fopen can open a directory for reading, so the type is checked here, before any archive
  // parsing.
  if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (!S_ISREG(st.st_mode)) errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    *error = Cant("read", path);
    // Closed after the message is built, because fclose may change errno.
    std::fclose(stream);
    return nullptr;
  }
  TovArchive* archive = archive_open_stream(stream);
  if (!archive) *error = path + " is not a TOV archive (its header or index is malformed)";
  return archive;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "tov: %s\n", message.c_str());
  return 1;
}

void Warn(const std::string& message) { std::fprintf(stderr, "tov: warning: %s\n", message.c_str()); }

std::string Cant(const std::string& what, const std::string& path) {
  return "can't " + what + " " + path + ": " + std::strerror(errno);
}

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* data) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) return false;
  // The size from fstat is only a first guess: a shorter read trims the buffer, and a longer file
  // goes on in the loop below.
  data->resize(static_cast<size_t>(st.st_size));
  ssize_t n = ReadFull(fd.get(), data->data(), data->size());
  if (n < 0) return false;
  if (static_cast<size_t>(n) < data->size()) {
    data->resize(static_cast<size_t>(n));
    return true;
  }
  // A file that grew while it was read is read to its new end.
  unsigned char buf[65536];
  // A full chunk means more may follow, a short one is the end. If fstat reported 0 and 70000
  // bytes come, the rounds read 65536 and 4464.
  do {
    n = ReadFull(fd.get(), buf, sizeof buf);
    if (n < 0) return false;
    data->insert(data->end(), buf, buf + n);
  } while (static_cast<size_t>(n) == sizeof buf);
  return true;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size, mode_t mode) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  // The result of reset() counts as well as that of the writes, so its failure also makes the
  // whole write fail.
  return fd.valid() && WriteAll(fd.get(), data, size) && fd.reset() == 0;
}

bool SyncPath(const std::string& path, std::string* error) {
  // Read-only is enough for fsync, and a directory cannot be opened for writing.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || fsync(fd.get()) != 0) {
    *error = Cant("sync", path);
    return false;
  }
  return true;
}

bool RemoveIfThere(const std::string& path, std::string* error) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    *error = Cant("remove", path);
    return false;
  }
  return true;
}

bool MakeParentDirs(const std::string& path) {
  // The search starts at 1 to skip the root slash. "/a/b/c" makes "/a" and "/a/b"; "c" is left to
  // the caller.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

namespace {

// Adds everything below root/rel to the tree under paths relative to root; an empty rel is the
// root itself, which gets no entry.
bool ScanInto(const std::string& root, const std::string& rel, Tree* tree, std::string* error) {
  std::string dir_path = rel.empty() ? root : root + "/" + rel;
  DIR* dir = opendir(dir_path.c_str());
  if (!dir) {
    *error = Cant("read directory", dir_path);
    return false;
  }
  // The names are collected and the directory closed before any recursion, so a deep tree does not
  // hold one open directory per level.
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  closedir(dir);
  for (const std::string& name : names) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    std::string full = root + "/" + child;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
      *error = Cant("examine", full);
      return false;
    }
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644.
    TreeEntry entry{TreeEntry::kOther, static_cast<mode_t>(st.st_mode & 07777), 0, {}};
    if (S_ISREG(st.st_mode)) {
      entry.kind = TreeEntry::kFile;
      entry.size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = TreeEntry::kDirectory;
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = TreeEntry::kSymlink;
      // readlink adds no terminating NUL, so the target is taken by the returned length.
      std::vector<char> buf(static_cast<size_t>(st.st_size) + 1);
      ssize_t n = readlink(full.c_str(), buf.data(), buf.size());
      if (n < 0) {
        *error = Cant("read link", full);
        return false;
      }
      entry.target.assign(buf.data(), static_cast<size_t>(n));
    }
    (*tree)[child] = entry;
    // lstat reports a link to a directory as a link, so the recursion cannot leave the root or
    // loop through links.
    if (entry.kind == TreeEntry::kDirectory && !ScanInto(root, child, tree, error)) return false;
  }
  return true;
}

}  // namespace

bool ScanTree(const std::string& root, Tree* tree, std::string* error) {
  tree->clear();
  struct stat st;
  // Unlike the entries below it, the root may itself be a symbolic link to a directory.
  if (stat(root.c_str(), &st) != 0) {
    *error = Cant("examine", root);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = root + " is not a directory";
    return false;
  }
  return ScanInto(root, "", tree, error);
}

// `to` must exist already, since the tree has no entry for its root. The first failure stops the
// copy and leaves what was made so far.
bool CopyTree(const std::string& from, const Tree& tree, const std::string& to,
              std::string* error) {
  // std::map orders a directory before everything below it.
  for (const auto& [path, entry] : tree) {
    std::string src = from + "/" + path, dst = to + "/" + path;
    switch (entry.kind) {
      case TreeEntry::kDirectory:
        // Directories get 0755 less the umask, not the mode recorded in the entry. One that exists
        // already is an error.
        if (mkdir(dst.c_str(), 0755) != 0) {
          *error = Cant("create directory", dst);
          return false;
        }
        break;
      case TreeEntry::kFile: {
        std::vector<unsigned char> data;
        if (!ReadWholeFile(src, &data)) {
          *error = Cant("read", src);
          return false;
        }
        // The umask may cut the mode at creation (0666 under 022 gives 0644), so chmod sets the
        // recorded bits again.
        if (!WriteWholeFile(dst, data.data(), data.size(), entry.mode) ||
            chmod(dst.c_str(), entry.mode) != 0) {
          *error = Cant("write", dst);
          return false;
        }
        break;
      }
      case TreeEntry::kSymlink:
        // The target text is copied as it stands, so an absolute link still points to its old
        // place.
        if (symlink(entry.target.c_str(), dst.c_str()) != 0) {
          *error = Cant("create link", dst);
          return false;
        }
        break;
      case TreeEntry::kOther:
        *error = src + " is a special file, which cannot be copied";
        return false;
    }
  }
  return true;
}

bool IsManifestText(const std::string& text) {
  // The explicit length 4 keeps the NUL in the set; without it the string would end before the
  // NUL.
  return !text.empty() && text.find_first_of(std::string("\"\r\n\0", 4)) == std::string::npos;
}

bool IsInstallPath(const std::string& path, std::string* why) {
  // Checked first because CheckInstallPath takes a C string and would see only the part before an
  // embedded NUL.
  if (!IsManifestText(path)) {
    *why = "holds a double quote or a line break, which a manifest line cannot carry";
    return false;
  }
  if (CheckInstallPath(path.c_str()) != STATUS_OK) {
    *why = "is absolute, has a \"..\" component, is too long for its backup path, or is one of "
           "the updater's own names (a backup, its journal or version record)";
    return false;
  }
  return true;
}

}  // namespace tov
