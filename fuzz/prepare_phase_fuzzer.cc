// Fuzz target: a whole prepare phase over a fuzzed package. The input is "update.tov".
//
// A scratch installation (a copy of the example release 1.0) and a scratch update directory are
// made once per process. For each input the package is written to the update directory and, in
// the installation, the worker's steps up to the end of the prepare phase run: open the archive
// through update_archive, read "update.manifest", parse it, run every action's Prepare, destroy
// the actions and close the archive. No Execute ever runs.
//
// Afterwards the installation must be exactly as it was (no entry added, removed or modified:
// same inode, size, mode and change times), and the update directory must hold nothing but the
// package: the prepare phase writes nothing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/update_archive.h"
#include "common/guards.h"
#include "common/status.h"
#include "fuzz_support.h"
#include "manifest/action.h"
#include "manifest/apply_manifest.h"
#include "patch/patch_action.h"
#include "run/shared_state.h"

namespace {

// Decompressed manifests and patch items are bounded tighter than elsewhere: every file of the
// installation is a few kilobytes, and a huge manifest only repeats lines.
constexpr uint64_t kPrepareFileLimit = uint64_t{1} << 20;

struct Entry {
  std::string path;
  mode_t mode;
  off_t size;
  ino_t ino;
  int64_t mtime_ns;
  int64_t ctime_ns;

  bool operator==(const Entry& o) const {
    return path == o.path && mode == o.mode && size == o.size && ino == o.ino &&
           mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
  }
};

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// Every entry below `dir` (paths relative to `root`), sorted.
void Scan(const std::string& root, const std::string& dir, std::vector<Entry>* out) {
  DIR* d = opendir((root + dir).c_str());
  FUZZ_CHECK(d != nullptr);
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string rel = dir + "/" + e->d_name;
    struct stat st;
    FUZZ_CHECK(lstat((root + rel).c_str(), &st) == 0);
    out->push_back({rel, st.st_mode, st.st_size, st.st_ino, Nanoseconds(st.st_mtim),
                    Nanoseconds(st.st_ctim)});
    if (S_ISDIR(st.st_mode)) Scan(root, rel, out);
  }
  closedir(d);
}

std::vector<Entry> Snapshot(const std::string& root) {
  std::vector<Entry> entries;
  Scan(root, "", &entries);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return entries;
}

struct Scratch {
  std::string installation;
  std::string update_dir;
  std::string package;
  std::vector<Entry> installed;  // the installation as made
  int home = -1;                 // the working directory to return to
};

Scratch* scratch = nullptr;

// The worker's steps up to the end of the prepare phase, in the current directory.
int OpenAndPrepare() {
  int status = update_archive.Open(scratch->package.c_str());
  if (status != STATUS_OK) return status;
  MallocBuffer<char> text;
  size_t text_size = 0;
  status = update_archive.ReadItemBounded("update.manifest", kMaxManifestSize, &text, &text_size);
  if (status == STATUS_OK) {
    ActionQueue queue;
    status = ParseManifest(text.get(), &queue);
    if (status == STATUS_OK) status = queue.PrepareAll();
    queue.DestroyAll();
  }
  update_archive.Close();
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch = new Scratch;
  const std::string root = fuzz::ScratchDir() + "/prepare";
  FUZZ_CHECK(mkdir(root.c_str(), 0755) == 0);
  scratch->installation = root + "/installation";
  scratch->update_dir = root + "/update";
  scratch->package = scratch->update_dir + "/update.tov";
  fuzz::CopyTree(FUZZ_INSTALLATION_DIR, scratch->installation);
  FUZZ_CHECK(mkdir(scratch->update_dir.c_str(), 0755) == 0);
  scratch->installed = Snapshot(scratch->installation);
  scratch->home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(scratch->home >= 0);
  FUZZ_CHECK(OpenUpdateDirectory(scratch->update_dir.c_str()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool limited = (fuzz::LimitWrittenFileSize(kPrepareFileLimit), true);
  (void)limited;
  fuzz::WriteWholeFile(scratch->package, data, size);

  FUZZ_CHECK(chdir(scratch->installation.c_str()) == 0);
  const int status = OpenAndPrepare();
  FUZZ_CHECK(fchdir(scratch->home) == 0);

  FUZZ_CHECK(status == STATUS_OK || status == STATUS_NO_MEMORY ||
             status == STATUS_CHECKSUM_MISMATCH || status == STATUS_SYNTAX_ERROR ||
             status == STATUS_READ_ERROR || status == STATUS_WRITE_ERROR ||
             status == STATUS_BAD_DATA);
  FUZZ_CHECK(Snapshot(scratch->installation) == scratch->installed);
  for (const Entry& e : Snapshot(scratch->update_dir)) {
    FUZZ_CHECK(e.path == "/update.tov");
  }
  return 0;
}
