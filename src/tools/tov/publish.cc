#include "tools/tov/publish.h"

#include <sys/stat.h>

#include <cstdio>

#include "tools/tov/tool_util.h"

namespace tov {

bool PublishRelease(const std::string& work_dir, const std::string& out_dir,
                    const std::vector<PublishedPackage>& packages, const std::string& feed_name,
                    std::vector<std::string>* removed, std::string* error) {
  const std::string feed_path = out_dir + "/" + feed_name;
  if (!RemoveIfThere(feed_path, error)) return false;
  for (const PublishedPackage& p : packages) {
    const std::string from = work_dir + "/" + p.file_name, to = out_dir + "/" + p.file_name;
    if (!RemoveIfThere(to + ".minisig", error)) return false;
    if (!p.kept) {
      struct stat st;
      if (lstat(to.c_str(), &st) == 0) removed->push_back(p.file_name);
      if (!RemoveIfThere(to, error)) return false;
      continue;
    }
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      *error = Cant("rename into place", to);
      return false;
    }
    if (p.signed_package && std::rename((from + ".minisig").c_str(), (to + ".minisig").c_str()) != 0) {
      *error = Cant("rename into place", to + ".minisig");
      return false;
    }
  }
  if (std::rename((work_dir + "/" + feed_name).c_str(), feed_path.c_str()) != 0) {
    *error = Cant("rename into place", feed_path);
    return false;
  }
  return SyncPath(out_dir, error);
}

}  // namespace tov
