/*
 * Replaces the release files in an output directory with those prepared in a work directory, in an
 * order that protects readers of the feed. The old feed goes first and the new one is renamed in
 * last, so while packages and signatures change there is no feed to point at them. The first
 * failure reported by a step ends the run, and the steps already done are not rolled back.
 */
#include "tools/tov/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/guards.h"
#include "tools/tov/tool_util.h"

namespace tov {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Removes `name`.minisig and every `name`.KEYID.minisig (KEYID: 16 hex digits) from `out_dir`.
bool RemoveSignatures(const std::string& out_dir, const std::string& name, std::string* error) {
  if (!RemoveIfThere(out_dir + "/" + name + ".minisig", error)) return false;
  std::vector<std::string> found;
  UniqueFd listing(open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = listing.valid() ? fdopendir(listing.get()) : nullptr;
  if (dir) {
    // The DIR now owns the descriptor and closedir closes it; without the release it would be
    // closed twice.
    listing.release();
    const std::string prefix = name + ".", suffix = ".minisig";
    while (struct dirent* entry = readdir(dir)) {
      const std::string entry_name = entry->d_name;
      // Checking the length first keeps both compare offsets in range. For the name "a.pkg" it
      // must be 6 + 16 + 8 = 30 characters.
      if (entry_name.size() != prefix.size() + 16 + suffix.size() ||
          entry_name.compare(0, prefix.size(), prefix) != 0 ||
          entry_name.compare(prefix.size() + 16, suffix.size(), suffix) != 0) {
        continue;
      }
      bool hex = true;
      for (size_t i = 0; i < 16; ++i) hex = hex && IsHexDigit(entry_name[prefix.size() + i]);
      if (hex) found.push_back(entry_name);
    }
    closedir(dir);
  }
  // Deletion waits until the listing is closed, since removing entries during a readdir loop may
  // change what it returns.
  for (const std::string& entry_name : found) {
    if (!RemoveIfThere(out_dir + "/" + entry_name, error)) return false;
  }
  return true;
}

bool MoveIntoPlace(const std::string& work_dir, const std::string& out_dir,
                   const std::string& name, std::string* error) {
  const std::string to = out_dir + "/" + name;
  // The rename replaces an existing target in one step, but only within one file system, so both
  // directories must be on the same one.
  if (std::rename((work_dir + "/" + name).c_str(), to.c_str()) != 0) {
    *error = Cant("rename into place", to);
    return false;
  }
  return true;
}

}  // namespace

bool PublishRelease(const std::string& work_dir, const std::string& out_dir,
                    const std::vector<PublishedPackage>& packages, const std::string& feed_name,
                    std::vector<std::string>* removed, std::string* error,
                    const std::vector<std::string>& feed_signatures) {
  const std::string feed_path = out_dir + "/" + feed_name;
  if (!RemoveIfThere(feed_path, error)) return false;
  if (!RemoveSignatures(out_dir, feed_name, error)) return false;
  for (const PublishedPackage& p : packages) {
    const std::string to = out_dir + "/" + p.file_name;
    // Old signatures go before the package itself changes, so that they don't stand beside content
    // they were not made for.
    if (!RemoveSignatures(out_dir, p.file_name, error)) return false;
    if (!p.kept) {
      struct stat st;
      // lstat doesn't follow links, so a dangling one counts as present too; a name that was not
      // there is not reported.
      if (lstat(to.c_str(), &st) == 0) removed->push_back(p.file_name);
      if (!RemoveIfThere(to, error)) return false;
      continue;
    }
    if (!MoveIntoPlace(work_dir, out_dir, p.file_name, error)) return false;
    if (p.signed_package && !MoveIntoPlace(work_dir, out_dir, p.file_name + ".minisig", error)) {
      return false;
    }
    for (const std::string& other : p.other_signatures) {
      if (!MoveIntoPlace(work_dir, out_dir, other, error)) return false;
    }
  }
  for (const std::string& signature : feed_signatures) {
    if (!MoveIntoPlace(work_dir, out_dir, signature, error)) return false;
  }
  if (!MoveIntoPlace(work_dir, out_dir, feed_name, error)) return false;
  return SyncPath(out_dir, error);
}

}  // namespace tov
