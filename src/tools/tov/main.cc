// tov: builds, inspects, diffs and verifies update packages for the updater.
#include <cstdio>
#include <cstring>

#include "tools/diff/diff_generator.h"
#include "tools/tov/commands.h"
#include "tools/tov/tool_util.h"

namespace {

const char kUsage[] =
    "usage: tov COMMAND [ARGS...]\n"
    "  create   [-C DIR] [--codec C] ARCHIVE FILE... write an archive of files\n"
    "  list     [--json] ARCHIVE                  list an archive's items\n"
    "  extract  [-C DIR] ARCHIVE [NAME...]        extract items\n"
    "  diff     OLD NEW PATCH                     write a KTDIFF10 patch\n"
    "  patch    OLD PATCH NEW                     apply a KTDIFF10 patch\n"
    "  package  [--full] [--codec C] OLD_DIR NEW_DIR OUT_DIR\n"
    "                                             write and prove an update package\n"
    "  release  [--sign SECKEY] NEW_VERSION NEW_DIR OUT_DIR [BASE_VERSION BASE_DIR]...\n"
    "                                             full and delta packages and their feed\n"
    "  publish  [--prune-after DAYS] RELEASE_DIR DEST  copy a release to where it is served\n"
    "  verify   PACKAGE_OR_UPDATE_DIR INSTALL_DIR dry-run a package against an installation\n"
    "  verify-signature PUBKEY PACKAGE_OR_UPDATE_DIR  check a package's minisign signature\n"
    "Run 'tov COMMAND -h' for a command's details; 'tov --version' prints the version.\n"
    "Each command takes its options anywhere among its arguments; \"--\" ends them.\n";

// One row of the dispatch table: the word typed after "tov" and the function that main hands
// control to.
struct Command {
  const char* name;
  int (*run)(int, char**);
};
// main compares argv[1] with these names one after the other and needs an exact match, so the
// order of the rows does not matter. Nothing ties this table to kUsage: a new subcommand needs a
// row here, a declaration in commands.h and its own lines in the usage text.
const Command kCommands[] = {
    {"create", tov::CreateCommand},   {"list", tov::ListCommand},
    {"extract", tov::ExtractCommand}, {"diff", tov::DiffCommand},
    {"patch", tov::PatchCommand},     {"package", tov::PackageCommand},
    {"release", tov::ReleaseCommand}, {"publish", tov::PublishCommand},
    {"verify", tov::VerifyCommand},
    {"verify-signature", tov::VerifySignatureCommand},
};

}  // namespace

int main(int argc, char** argv) {
  SeparateLargeAllocations();
  // The comma expression prints first and then yields the exit code. A missing command is an
  // error, 2 with the usage on stderr; help that was asked for goes to stdout with 0.
  if (argc < 2) return std::fputs(kUsage, stderr), 2;
  if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    return std::fputs(kUsage, stdout), 0;
  }
  if (std::strcmp(argv[1], "--version") == 0) return tov::PrintVersion(), 0;
  for (const Command& c : kCommands) {
    // Shifts the arguments by one: for "tov list -h", argc 3 becomes 2, argv[0] is "list" and
    // argv[1] is "-h".
    if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "tov: unknown command: %s\n%s", argv[1], kUsage);
  return 2;
}
