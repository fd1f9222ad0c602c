// verify: a dry run of the updater's own prepare phase against an installation, changing nothing,
// with the checks that the updater leaves to the execute phase (every item decompresses in full).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/tov_archive.h"
#include "archive/update_archive.h"
#include "common/contract.h"
#include "common/guards.h"
#include "common/status.h"
#include "manifest/action.h"
#include "manifest/apply_manifest.h"
#include "run/log.h"
#include "tools/tov/commands.h"
#include "tools/tov/tool_util.h"

namespace tov {
namespace {

const char kVerifyUsage[] =
    "usage: tov verify PACKAGE_OR_UPDATE_DIR INSTALL_DIR\n"
    "  Checks, without changing anything, that the package would apply to INSTALL_DIR: runs the\n"
    "  updater's own prepare phase (the manifest parses, every item is there, every file to\n"
    "  patch has the right size and checksum, every path can be written) and decompresses every\n"
    "  item in full. Prints one verdict per manifest line, with its line number, and exits 1\n"
    "  when the update would fail.\n";

// The text of each line of a manifest, by number (from 1), as a reader counts them: "\r\n" is
// one line end, a lone "\r" or "\n" one each.
std::vector<std::string> ManifestLines(const char* text) {
  std::vector<std::string> lines(1);
  for (const char* p = text; *p; ++p) {
    if (*p == '\r' || *p == '\n') {
      if (*p == '\r' && p[1] == '\n') ++p;
      lines.emplace_back();
    } else {
      lines.back().push_back(*p);
    }
  }
  return lines;
}

// What the prepare phase reports of each line: the log it writes is a memory stream, read
// after each action.
struct Report {
  FILE* log = nullptr;
  char** log_text = nullptr;
  size_t* log_size = nullptr;
  size_t seen = 0;
  const std::vector<std::string>* lines = nullptr;
  int failures = 0;
};

// The lines logged since the last call, joined by "; " (the phase lines "PREPARE ..." left out).
std::string NewLogLines(Report* r) {
  std::fflush(r->log);
  std::string text(*r->log_text + r->seen, *r->log_size - r->seen);
  r->seen = *r->log_size;
  std::string joined;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (line.compare(0, 8, "PREPARE ") == 0 || line.empty()) continue;
    joined += (joined.empty() ? "" : "; ") + line;
  }
  return joined;
}

void OnPrepared(Action* action, int status, void* context) {
  auto* r = static_cast<Report*>(context);
  std::string note;
  if (status == STATUS_OK) status = action->Verify(&note);
  std::string logged = NewLogLines(r);
  const std::string& text = (*r->lines)[static_cast<size_t>(action->line) - 1];
  if (status == STATUS_OK) {
    std::printf("ok    line %d: %s%s%s\n", action->line, text.c_str(), note.empty() ? "" : ": ",
                note.c_str());
    return;
  }
  ++r->failures;
  std::printf("FAIL  line %d: %s: %s%s%s%s\n", action->line, text.c_str(), StatusMeaning(status),
              logged.empty() ? "" : " (", logged.c_str(), logged.empty() ? "" : ")");
}

}  // namespace

int VerifyCommand(int argc, char** argv) {
  CommandLine command_line;
  int done = ParseCommandLine(argc, argv, kVerifyUsage, {}, 2, 2, &command_line);
  if (done >= 0) return done;
  const std::string package = PackagePath(command_line.words[0]);
  const std::string& install = command_line.words[1];
  struct stat st;
  if (stat(install.c_str(), &st) != 0) return Fail(Cant("open", install));
  if (!S_ISDIR(st.st_mode)) return Fail(install + " is not a directory");
  std::string error;
  TovArchive* archive = OpenArchive(package, &error);
  if (!archive) return Fail(error);
  archive_close(archive);
  if (update_archive.Open(package.c_str()) != STATUS_OK) return Fail(Cant("open", package));
  MallocBuffer<char> text;
  size_t size = 0;
  int status = update_archive.ReadItemBounded(kManifestName, kMaxManifestSize, &text, &size);
  if (status != STATUS_OK) {
    update_archive.Close();
    std::printf("FAIL  the package's manifest: %s\n", StatusMeaning(status));
    return 1;
  }
  const std::vector<std::string> lines = ManifestLines(text.get());

  // The prepare phase runs in the installation, as the updater's does, logging into memory.
  UniqueFd cwd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cwd.valid() || chdir(install.c_str()) != 0) {
    update_archive.Close();
    return Fail(Cant("enter", install));
  }
  char* log_text = nullptr;
  size_t log_size = 0;
  FILE* log = open_memstream(&log_text, &log_size);
  LogUse(log);
  Report report{log, &log_text, &log_size, 0, &lines, 0};
  ActionQueue queue;
  int failed_line = 0;
  status = ParseManifest(text.get(), &queue, &failed_line);
  int count = queue.count;
  if (status != STATUS_OK) {
    ++report.failures;
    ++count;
    std::printf("FAIL  line %d: %s: %s\n", failed_line,
                lines[static_cast<size_t>(failed_line) - 1].c_str(), StatusMeaning(status));
  }
  queue.PrepareEach(OnPrepared, &report);
  queue.DestroyAll();
  LogClose();
  std::free(log_text);
  update_archive.Close();
  if (fchdir(cwd.get()) != 0) return Fail(Cant("return to", "the working directory"));
  std::printf("%d line(s), %d failure(s): the update would %s\n", count, report.failures,
              report.failures ? "fail" : "apply");
  return report.failures ? 1 : 0;
}

}  // namespace tov
