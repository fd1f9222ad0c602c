/*
 * Creates a uniquely named directory and deletes trees in two walks, the first fixing permissions,
 * the second removing entries.
 */
#include "common/scratch_dir.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

ScratchDir::ScratchDir(const std::string& parent, const char* prefix) {
  std::string in = parent;
  if (in.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    in = tmpdir && *tmpdir == '/' ? tmpdir : "/tmp";
  }
  std::string tmpl = in + "/" + prefix + "XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) RemoveTree(path_);
}

void RemoveTree(const std::string& path) {
  // Removing an entry needs write and search permission on its directory, so 0555 becomes 0755
  // first.
  nftw(
      path.c_str(),
      [](const char* p, const struct stat* st, int type, struct FTW*) {
        if (type == FTW_D || type == FTW_DNR) chmod(p, (st->st_mode & 07777) | 0700);
        return 0;
      },
      16, FTW_PHYS);
  // FTW_DEPTH visits contents before their directory, which must be empty to go.
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}
