// What a file that an update replaces or patches passes on to the file written in its place: its
// owner and group, and the extended attributes that carry security meaning (file capabilities,
// security labels). The new file is written anew by the updater, possibly running as root, so
// without this it would belong to root and lose them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct KeptAttributes {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<std::pair<std::string, std::string>> security;  // "security.*" names and values
};

// Reads what the file at `path` (described by `st`, not followed when it is a symbolic link) passes
// on. A symbolic link passes on its owner and group only. Attributes that cannot be read are left
// out.
void CaptureAttributes(const char* path, const struct stat& st, KeptAttributes* kept);

// Gives the newly written file open at `fd` the kept owner and group, then exactly the permission
// bits `mode` (no umask applies), then the kept attributes. Where the process may not give the
// file that owner, the set-user-id and set-group-id bits are dropped and no attribute is set: a
// privilege the file had under its old owner is never handed to another. STATUS_OK, or
// STATUS_WRITE_ERROR when the bits cannot be set.
int ApplyAttributes(int fd, const KeptAttributes& kept, mode_t mode);
