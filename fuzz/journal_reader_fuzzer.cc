// Fuzz target: RecoverInterruptedUpdate, the reader of the update journal and the recovery that
// acts on it. The input is the journal file ".updater-journal".
//
// A scratch installation and a directory beside it ("outside", which the installation's link
// "out" points to) are made once per process, and the clock is let pass so that all of it is
// older than every journal written afterwards. For each input the journal is created empty
// (mode 0600), a few entries are made as an update would have made them since (a file, a
// directory, a symbolic link, a partial backup copy and a directory moved aside), the input is
// written into the journal in place, and recovery runs in the installation.
//
// Checks, against a plain reading of the journal's layout:
// - a journal that recovery accepts is well formed: the first line, the package line, records of
//   the known kinds with numbers in range, nothing after "commit", nothing but "commit" after
//   "trial" (an update on trial: rolled back unless committed), a last line without its line end
//   ignored; a journal that is no more than its head is always accepted;
// - a refused journal changes nothing at all (the journal stays as written) and is logged as
//   damaged; an accepted one is removed, or kept when it was committed;
// - nothing outside the installation changes, and where the file system keeps birth times the
//   installation's own entries (older than the journal) never change either; no entry appears
//   except where a record's backup is put back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <map>
#include <string>
#include <vector>

#include "common/status.h"
#include "fuzz_support.h"
#include "manifest/backup.h"
#include "manifest/journal.h"
#include "run/log.h"

namespace {

struct Entry {
  mode_t mode;
  off_t size;
  ino_t ino;
  int64_t mtime_ns;
  std::string target;  // a symbolic link's

  bool operator==(const Entry& o) const {
    return mode == o.mode && size == o.size && ino == o.ino && mtime_ns == o.mtime_ns &&
           target == o.target;
  }
};
using Entries = std::map<std::string, Entry>;

void Scan(const std::string& root, const std::string& rel, Entries* out) {
  DIR* d = opendir((root + rel).c_str());
  FUZZ_CHECK(d != nullptr);
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string name = rel + "/" + e->d_name;
    struct stat st;
    FUZZ_CHECK(lstat((root + name).c_str(), &st) == 0);
    Entry entry{st.st_mode, st.st_size, st.st_ino,
                int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, ""};
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink((root + name).c_str(), target, sizeof target);
      FUZZ_CHECK(n >= 0);
      entry.target.assign(target, static_cast<size_t>(n));
    }
    (*out)[name] = entry;
    if (S_ISDIR(st.st_mode)) Scan(root, name, out);
  }
  closedir(d);
}

Entries Snapshot(const std::string& root) {
  Entries entries;
  Scan(root, "", &entries);
  return entries;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void RemoveTree(const std::string& path) { nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

void Write(const std::string& path, const char* text) {
  fuzz::WriteWholeFile(path, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

std::string ReadText(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  FUZZ_CHECK(close(fd) == 0);
  return text;
}

// Waits until a file made in `dir` is born later than one made before; false when the file
// system keeps no birth times.
bool PassTheClock(const std::string& dir) {
  const std::string probe = dir + "/.probe";
  struct statx first, later;
  Write(probe, "");
  const bool dated = statx(AT_FDCWD, probe.c_str(), 0, STATX_BTIME, &first) == 0 &&
                     (first.stx_mask & STATX_BTIME);
  while (dated) {
    FUZZ_CHECK(unlink(probe.c_str()) == 0);
    Write(probe, "");
    FUZZ_CHECK(statx(AT_FDCWD, probe.c_str(), 0, STATX_BTIME, &later) == 0);
    if (later.stx_btime.tv_sec != first.stx_btime.tv_sec ||
        later.stx_btime.tv_nsec != first.stx_btime.tv_nsec) {
      break;
    }
  }
  FUZZ_CHECK(unlink(probe.c_str()) == 0);
  return dated;
}

// The journal's layout, read plainly: whether recovery may accept `text`. Paths are held only to
// the rules that need no look at the installation (not empty, relative, no ".." component).
bool Digits(const std::string& s, size_t* pos, uint64_t max) {
  size_t start = *pos;
  unsigned long long value = 0;
  bool overflow = false;
  while (*pos < s.size() && s[*pos] >= '0' && s[*pos] <= '9') {
    unsigned digit = static_cast<unsigned>(s[*pos] - '0');
    if (value > (max - digit) / 10) overflow = true;
    value = value * 10 + digit;
    ++*pos;
  }
  if (*pos == start || overflow || *pos >= s.size() || s[*pos] != ' ') return false;
  ++*pos;
  return true;
}

bool PlainPath(const std::string& p) {
  if (p.empty() || p[0] == '/' || p.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    if (p.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") ==
        0) {
      return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

bool WellFormedRecord(const std::string& line) {
  struct Kind {
    const char* word;
    int numbers;  // 1: a backup number; 2: and an inode
  };
  static const Kind kinds[] = {{"backup ", 2}, {"rmdir ", 2}, {"copy ", 1}, {"new ", 0}, {"dir ", 0}};
  for (const Kind& k : kinds) {
    const size_t n = std::strlen(k.word);
    if (line.compare(0, n, k.word) != 0) continue;
    size_t pos = n;
    if (k.numbers >= 1 && !Digits(line, &pos, kMaxBackupNumber)) return false;
    if (k.numbers >= 2 && !Digits(line, &pos, UINT64_MAX)) return false;
    return PlainPath(line.substr(pos));
  }
  return false;
}

// Whether `text` may be accepted; *records counts its complete records, *committed tells whether
// the last of them is "commit", *trial whether a "trial" record was met.
bool WellFormed(const std::string& text, size_t* records, bool* committed, bool* trial) {
  static const std::string magic = "updater journal 1";
  *records = 0;
  *committed = false;
  *trial = false;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (lines.empty()) return magic.compare(0, text.size(), text) == 0 && text.size() <= magic.size();
  if (lines[0] != magic) return false;
  if (lines.size() >= 2) {
    const std::string& p = lines[1];
    if (p.size() != 8 + 64 || p.compare(0, 8, "package ") != 0) return false;
    for (size_t i = 8; i < p.size(); ++i) {
      if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
    }
  }
  for (size_t i = 2; i < lines.size(); ++i) {
    if (*committed) return false;
    if (lines[i] == "commit") {
      *committed = true;
    } else if (*trial) {
      return false;
    } else if (lines[i] == "trial") {
      *trial = true;
    } else if (!WellFormedRecord(lines[i])) {
      return false;
    }
    ++*records;
  }
  return true;
}

struct Scratch {
  std::string installation, outside;
  Entries installed, outside_entries;
  bool dated = false;
  int home = -1;
};
Scratch* scratch = nullptr;

// The names that recovery may bring into being: where the update's own backups are put back.
bool MayAppear(const std::string& name) {
  return name == "/z" || name == "/y" || name.compare(0, 3, "/y/") == 0;
}

void MakeInstallation() {
  const std::string& i = scratch->installation;
  RemoveTree(i);
  FUZZ_CHECK(mkdir(i.c_str(), 0755) == 0);
  FUZZ_CHECK(mkdir((i + "/b").c_str(), 0755) == 0);
  FUZZ_CHECK(mkdir((i + "/d").c_str(), 0755) == 0);
  Write(i + "/a", "the installation's file\n");
  Write(i + "/b/c", "in a directory\n");
  Write(i + "/d/e", "in another\n");
  Write(i + "/own.zel-backup", "the installation's own file named like a backup\n");
  Write(i + "/.updater-version", "app=greeter version=1.0\n");
  FUZZ_CHECK(symlink("b", (i + "/lib64").c_str()) == 0);
  FUZZ_CHECK(symlink(scratch->outside.c_str(), (i + "/out").c_str()) == 0);
  scratch->dated = PassTheClock(i);
  scratch->installed = Snapshot(i);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch = new Scratch;
  const std::string root = fuzz::ScratchDir() + "/journal";
  FUZZ_CHECK(mkdir(root.c_str(), 0755) == 0);
  scratch->installation = root + "/installation";
  scratch->outside = root + "/outside";
  FUZZ_CHECK(mkdir(scratch->outside.c_str(), 0755) == 0);
  Write(scratch->outside + "/x", "outside the installation\n");
  scratch->outside_entries = Snapshot(scratch->outside);
  MakeInstallation();
  scratch->home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(scratch->home >= 0);
  sync_to_disk = false;  // a scratch installation, made again whenever it changes
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string& i = scratch->installation;
  const std::string journal = i + "/" + kJournalName;

  // The journal first, then what its update made.
  fuzz::WriteWholeFile(journal, nullptr, 0);
  FUZZ_CHECK(chmod(journal.c_str(), 0600) == 0);
  Write(i + "/n", "a new file\n");
  FUZZ_CHECK(mkdir((i + "/m").c_str(), 0755) == 0);
  FUZZ_CHECK(symlink("a", (i + "/k").c_str()) == 0);
  Write(i + "/z.zel-backup.2", "a partial co");
  FUZZ_CHECK(mkdir((i + "/y.zel-backup").c_str(), 0755) == 0);
  Write(i + "/y.zel-backup/q.zel-backup", "kept\n");
  fuzz::WriteWholeFile(journal, data, size);  // in place: the same birth time
  const Entries before = Snapshot(i);

  char* log_text = nullptr;
  size_t log_size = 0;
  FILE* log = open_memstream(&log_text, &log_size);
  FUZZ_CHECK(log != nullptr);
  LogUse(log);
  FUZZ_CHECK(chdir(i.c_str()) == 0);
  Recovery recovery;
  const int status = RecoverInterruptedUpdate(&recovery);
  FUZZ_CHECK(fchdir(scratch->home) == 0);
  LogClose();
  const std::string logged(log_text, log_size);
  std::free(log_text);

  size_t records;
  bool committed, trial;
  const bool well_formed = WellFormed(text, &records, &committed, &trial);
  FUZZ_CHECK(status == STATUS_OK || status == STATUS_BAD_DATA || status == STATUS_WRITE_ERROR);
  FUZZ_CHECK(recovery.found);
  FUZZ_CHECK(Snapshot(scratch->outside) == scratch->outside_entries);
  const Entries after = Snapshot(i);
  if (status == STATUS_OK) {
    FUZZ_CHECK(well_formed);
    FUZZ_CHECK(recovery.completed == committed);
    FUZZ_CHECK(recovery.trial_undone == (trial && !committed));
    struct stat st;
    FUZZ_CHECK((lstat(journal.c_str(), &st) == 0) == committed);
    const std::string done = committed ? "an interrupted update had completed: " +
                                             std::to_string(records) + " journal records"
                                       : "an interrupted update was rolled back: " +
                                             std::to_string(records) + " journal records undone";
    FUZZ_CHECK(logged.find(done) != std::string::npos);
  } else {
    FUZZ_CHECK(!recovery.completed);
    if (status == STATUS_BAD_DATA) {
      FUZZ_CHECK(after == before);
      FUZZ_CHECK(ReadText(journal) == text);
      FUZZ_CHECK(logged.find("is damaged; nothing was changed\n") != std::string::npos);
    }
  }
  // A journal of no records beyond its head proves nothing wrong.
  if (well_formed && records == 0) FUZZ_CHECK(status == STATUS_OK);
  // Where birth times are kept, the installation's own entries are older than the journal.
  bool changed = false;
  for (const auto& [name, entry] : scratch->installed) {
    auto it = after.find(name);
    if (it == after.end() || !(it->second == entry)) changed = true;
  }
  for (const auto& [name, entry] : after) {
    if (!scratch->installed.count(name) && !before.count(name)) {
      FUZZ_CHECK(MayAppear(name));
    }
  }
  if (scratch->dated) FUZZ_CHECK(!changed);

  // Back to the installation as it was made.
  for (const char* made : {"/n", "/k", "/z.zel-backup.2", "/z", kJournalName}) {
    unlink((i + (made[0] == '/' ? "" : "/") + made).c_str());
  }
  RemoveTree(i + "/m");
  RemoveTree(i + "/y.zel-backup");
  RemoveTree(i + "/y");
  if (changed || Snapshot(i) != scratch->installed) MakeInstallation();
  return 0;
}
