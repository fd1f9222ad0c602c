#include "manifest/file_attributes.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "common/status.h"

namespace {

constexpr char kSecurityPrefix[] = "security.";
// Attribute lists and values beyond this are not passed on (no real one comes near).
constexpr size_t kMaxAttributesSize = 64 * 1024;

}  // namespace

void CaptureAttributes(const char* path, const struct stat& st, KeptAttributes* kept) {
  *kept = KeptAttributes();
  kept->uid = st.st_uid;
  kept->gid = st.st_gid;
  if (!S_ISREG(st.st_mode)) return;
  std::string names(kMaxAttributesSize, '\0');
  ssize_t size = llistxattr(path, &names[0], names.size());
  if (size <= 0) return;
  names.resize(static_cast<size_t>(size));
  for (size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    at += std::strlen(name) + 1;
    if (std::strncmp(name, kSecurityPrefix, sizeof kSecurityPrefix - 1) != 0) continue;
    std::string value(kMaxAttributesSize, '\0');
    ssize_t n = lgetxattr(path, name, &value[0], value.size());
    if (n < 0) continue;
    value.resize(static_cast<size_t>(n));
    kept->security.emplace_back(name, std::move(value));
  }
}

int ApplyAttributes(int fd, const KeptAttributes& kept, mode_t mode) {
  struct stat st;
  if (fstat(fd, &st) != 0) return STATUS_WRITE_ERROR;
  bool owner_kept = true;
  if ((st.st_uid != kept.uid || st.st_gid != kept.gid) && fchown(fd, kept.uid, kept.gid) != 0) {
    owner_kept = false;
    mode &= ~static_cast<mode_t>(06000);
  }
  // After the owner: changing it clears set-user-id, set-group-id and file capabilities.
  if (fchmod(fd, mode & 07777) != 0) return STATUS_WRITE_ERROR;
  if (!owner_kept) return STATUS_OK;
  for (const auto& [name, value] : kept.security) {
    // Best effort: an attribute that cannot be set is dropped, never set on another file.
    fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
  }
  return STATUS_OK;
}
