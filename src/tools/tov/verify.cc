// verify: a dry run of the prepare phase against an installation, changing nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/update_archive.h"
#include "common/guards.h"
#include "common/status.h"
#include "manifest/action.h"
#include "manifest/apply_manifest.h"
#include "manifest/file_actions.h"
#include "patch/patch_action.h"
#include "patch/patch_format.h"
#include "tools/tov/commands.h"
#include "tools/tov/tool_util.h"

namespace tov {
namespace {

const char kVerifyUsage[] =
    "usage: tov verify PACKAGE_OR_UPDATE_DIR INSTALL_DIR\n"
    "  Checks, without changing anything, that the package would apply to INSTALL_DIR: the\n"
    "  manifest parses, every item exists and decompresses, every patch is well formed and the\n"
    "  file it patches has the right size and checksum. Prints one verdict per manifest line and\n"
    "  exits 1 when the update would fail.\n";

struct Verdict {
  bool ok;
  std::string note;
};

// Resolves `path` inside the installation.
std::string In(const std::string& install, const char* path) { return install + "/" + path; }

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

Verdict CheckItem(UpdateArchive* archive, const char* name) {
  int status = archive->Extract(name, "/dev/null");
  if (status == STATUS_READ_ERROR) return {false, std::string("item \"") + name + "\" is missing"};
  if (status != STATUS_OK) return {false, std::string("item \"") + name + "\" does not decompress"};
  return {true, ""};
}

Verdict CheckRemove(const std::string& install, const RemoveAction& a) {
  std::string path = In(install, a.file);
  if (!Exists(path)) return {true, "skipped: the file does not exist"};
  std::string dir = path.substr(0, path.rfind('/'));
  if (access(dir.c_str(), W_OK) != 0) return {false, "its directory is not writable"};
  return {true, ""};
}

Verdict CheckAdd(UpdateArchive* archive, const std::string& install, const AddAction& a) {
  struct stat st;
  std::string path = In(install, a.file);
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return {false, "the path exists and is not a regular file"};
  }
  return CheckItem(archive, a.file);
}

Verdict CheckPatch(UpdateArchive* archive, const std::string& scratch, const std::string& install,
                   const PatchAction& a) {
  std::string patch_path = scratch + "/patch";
  int status = archive->Extract(a.patch_name, patch_path.c_str());
  if (status == STATUS_READ_ERROR) return {false, std::string("item \"") + a.patch_name + "\" is missing"};
  if (status != STATUS_OK) return {false, std::string("item \"") + a.patch_name + "\" does not decompress"};
  UniqueFd patch_fd(open(patch_path.c_str(), O_RDONLY | O_CLOEXEC));
  DiffHeader header;
  if (!patch_fd.valid() || ReadDiffHeader(patch_fd.get(), &header) != STATUS_OK) {
    return {false, std::string("item \"") + a.patch_name + "\" is not a valid KTDIFF10 patch"};
  }
  std::string path = In(install, a.file);
  UniqueFd source(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return {false, "the file to patch cannot be opened: " + std::string(std::strerror(errno))};
  unsigned char* buffer = nullptr;
  status = LoadSourceFile(header, source.get(), &buffer);
  MallocBuffer<> owner(buffer);
  switch (status) {
    case STATUS_OK: return {true, ""};
    case STATUS_CHECKSUM_MISMATCH: return {false, "the file to patch has another checksum than the patch expects"};
    case STATUS_BAD_DATA: return {false, "the file to patch has another size than the patch expects"};
    default: return {false, std::string("the file to patch cannot be read: ") + StatusName(status)};
  }
}

}  // namespace

int VerifyCommand(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    return std::fputs(kVerifyUsage, stdout), 0;
  }
  if (argc != 3) {
    return std::fprintf(stderr, "tov: verify needs PACKAGE_OR_UPDATE_DIR INSTALL_DIR\n%s", kVerifyUsage), 2;
  }
  std::string package = argv[1];
  struct stat st;
  if (stat(package.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) package += "/update.tov";
  const std::string install = argv[2];
  if (stat(install.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(install + " is not a directory");
  }

  UpdateArchive archive;
  if (archive.Open(package.c_str()) != STATUS_OK) {
    std::printf("FAIL  %s: not a readable TOV archive\n", package.c_str());
    return 1;
  }
  ScratchDir scratch;
  if (!scratch.ok()) return Fail(Cant("create a scratch directory in", "$TMPDIR"));
  std::string manifest_path = scratch.path() + "/update.manifest";
  if (archive.Extract("update.manifest", manifest_path.c_str()) != STATUS_OK) {
    std::printf("FAIL  the package has no readable \"update.manifest\" item\n");
    return 1;
  }
  std::vector<unsigned char> text;
  if (!ReadWholeFile(manifest_path, &text)) return Fail(Cant("read", manifest_path));
  text.push_back('\0');

  ActionQueue queue;
  int status = ParseManifest(reinterpret_cast<char*>(text.data()), &queue);
  int failures = 0;
  if (status != STATUS_OK) {
    std::printf("FAIL  the manifest does not parse (line %d): %s\n", queue.count + 1,
                StatusName(status));
    ++failures;
  }
  // Test files are probed before anything runs, as the updater's prepare phase does.
  int line = 0;
  for (Action* a = queue.head; a; a = a->next) {
    ++line;
    Verdict v{true, ""};
    std::string what;
    if (auto* r = dynamic_cast<RemoveAction*>(a)) {
      what = std::string("remove \"") + r->file + "\"";
      v = CheckRemove(install, *r);
    } else if (auto* p = dynamic_cast<PatchAction*>(a)) {
      auto* pif = dynamic_cast<PatchIfAction*>(a);
      what = std::string(pif ? "patch-if" : "patch") + " \"" + p->file + "\"";
      if (pif && !Exists(In(install, pif->test_file))) {
        v = {true, std::string("inert: \"") + pif->test_file + "\" does not exist"};
      } else {
        v = CheckPatch(&archive, scratch.path(), install, *p);
      }
    } else if (auto* ad = dynamic_cast<AddAction*>(a)) {
      auto* aif = dynamic_cast<AddIfAction*>(a);
      what = std::string(aif ? "add-if" : "add") + " \"" + ad->file + "\"";
      if (aif && !Exists(In(install, aif->test_file))) {
        v = {true, std::string("inert: \"") + aif->test_file + "\" does not exist"};
      } else {
        v = CheckAdd(&archive, install, *ad);
      }
    }
    if (!v.ok) ++failures;
    std::printf("%s  %s%s%s\n", v.ok ? "ok  " : "FAIL", what.c_str(), v.note.empty() ? "" : ": ",
                v.note.c_str());
  }
  queue.DestroyAll();
  std::printf("%d line(s), %d failure(s): the update would %s\n", line + (status != STATUS_OK),
              failures, failures ? "fail" : "apply");
  return failures ? 1 : 0;
}

}  // namespace tov
