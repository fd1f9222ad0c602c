// What a directory tree holds, for comparing installations: every file's permission bits and
// content, every directory and symbolic link, by relative path.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "test_support.h"

using TreeSignature = std::map<std::string, std::string>;

// Keys are relative to root, so two trees in different places compare equal; root itself gets no
// entry, and one that cannot be opened leaves the map empty.
inline void SignTree(const std::string& root, const std::string& rel, TreeSignature* sig) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    std::string child = rel.empty() ? e->d_name : rel + "/" + e->d_name;
    std::string full = root + "/" + child;
    struct stat st;
    // lstat does not follow links, so a link to a directory is recorded as a link and never
    // descended into, which rules out loops.
    if (lstat(full.c_str(), &st) != 0) continue;
    char mode[16];
    // A regular file with mode 0755 gives "0755 "; the mask also keeps the setuid, setgid and
    // sticky bits.
    std::snprintf(mode, sizeof mode, "%04o ", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISDIR(st.st_mode)) {
      (*sig)[child] = "dir";
      SignTree(root, child, sig);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      // readlink adds no terminating NUL, so the string below is built from n.
      ssize_t n = readlink(full.c_str(), target, sizeof target);
      (*sig)[child] = "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      std::string content = testing_support::ReadFile(full);
      (*sig)[child] = std::string(mode) + std::to_string(content.size()) + " " +
                      std::to_string(std::hash<std::string>{}(content));
    }
  }
  closedir(d);
}

inline TreeSignature Sign(const std::string& root) {
  TreeSignature sig;
  SignTree(root, "", &sig);
  return sig;
}
