#include "tools/tov/tool_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/tov_archive.h"
#include "common/guards.h"
#include "common/status.h"
#include "manifest/action.h"

namespace tov {

std::string CommandLine::Get(const char* option, const std::string& fallback) const {
  auto it = options.find(option);
  return it == options.end() ? fallback : it->second;
}

int UsageError(const char* usage, const std::string& problem) {
  std::fprintf(stderr, "tov: %s\n%s", problem.c_str(), usage);
  return 2;
}

void PrintVersion() { std::printf("tov %s\n", TOV_VERSION); }

bool ParseJobs(const std::string& text, int* jobs) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || n < 1 || n > 4096) return false;
  *jobs = static_cast<int>(n);
  return true;
}

int ParseCommandLine(int argc, char** argv, const char* usage, const std::vector<KnownOption>& known,
                     size_t min_words, size_t max_words, CommandLine* line) {
  // Help and version win over any other problem of the line, wherever they stand.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(usage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      PrintVersion();
      return 0;
    }
  }
  const std::string command = argv[0];
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      line->words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    const KnownOption* option = nullptr;
    for (const KnownOption& k : known) {
      if (arg == k.name) option = &k;
    }
    if (!option) return UsageError(usage, command + " has no option " + arg);
    if (!option->value) {
      line->options[arg] = "";
      continue;
    }
    if (i + 1 >= argc) return UsageError(usage, arg + " needs " + option->value);
    line->options[arg] = argv[++i];
  }
  if (line->words.size() < min_words || line->words.size() > max_words) {
    return UsageError(usage, command + (line->words.size() < min_words ? " needs more" : " takes fewer") +
                                 " arguments (" + std::to_string(line->words.size()) + " given)");
  }
  return -1;
}

std::string PackagePath(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? path + "/update.tov" : path;
}

TovArchive* OpenArchive(const std::string& path, std::string* error) {
  FILE* stream = std::fopen(path.c_str(), "rbe");
  struct stat st;
  if (!stream) {
    *error = Cant("open", path);
    return nullptr;
  }
  if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (!S_ISREG(st.st_mode)) errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    *error = Cant("read", path);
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
  data->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < data->size()) {
    ssize_t n = read(fd.get(), data->data() + done, data->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  data->resize(done);
  // A file that grew while it was read is read to its new end.
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    data->insert(data->end(), buf, buf + n);
  }
  return true;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size, mode_t mode) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd.get(), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return fd.reset() == 0;
}

bool MakeParentDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tov-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) RemoveTree(path_);
}

void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* p, const struct stat* st, int type, struct FTW*) {
        if (type == FTW_D || type == FTW_DNR) chmod(p, (st->st_mode & 07777) | 0700);
        return 0;
      },
      16, FTW_PHYS);
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}

namespace {

bool ScanInto(const std::string& root, const std::string& rel, Tree* tree, std::string* error) {
  std::string dir_path = rel.empty() ? root : root + "/" + rel;
  DIR* dir = opendir(dir_path.c_str());
  if (!dir) {
    *error = Cant("read directory", dir_path);
    return false;
  }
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
    TreeEntry entry{TreeEntry::kOther, static_cast<mode_t>(st.st_mode & 07777), 0, {}};
    if (S_ISREG(st.st_mode)) {
      entry.kind = TreeEntry::kFile;
      entry.size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = TreeEntry::kDirectory;
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = TreeEntry::kSymlink;
      std::vector<char> buf(static_cast<size_t>(st.st_size) + 1);
      ssize_t n = readlink(full.c_str(), buf.data(), buf.size());
      if (n < 0) {
        *error = Cant("read link", full);
        return false;
      }
      entry.target.assign(buf.data(), static_cast<size_t>(n));
    }
    (*tree)[child] = entry;
    if (entry.kind == TreeEntry::kDirectory && !ScanInto(root, child, tree, error)) return false;
  }
  return true;
}

}  // namespace

bool ScanTree(const std::string& root, Tree* tree, std::string* error) {
  tree->clear();
  struct stat st;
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

bool CopyTree(const std::string& from, const Tree& tree, const std::string& to,
              std::string* error) {
  // std::map orders a directory before everything below it.
  for (const auto& [path, entry] : tree) {
    std::string src = from + "/" + path, dst = to + "/" + path;
    switch (entry.kind) {
      case TreeEntry::kDirectory:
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
        if (!WriteWholeFile(dst, data.data(), data.size(), entry.mode) ||
            chmod(dst.c_str(), entry.mode) != 0) {
          *error = Cant("write", dst);
          return false;
        }
        break;
      }
      case TreeEntry::kSymlink:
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
  return !text.empty() && text.find_first_of(std::string("\"\r\n\0", 4)) == std::string::npos;
}

bool IsInstallPath(const std::string& path, std::string* why) {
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
