// For each real release pair (scripts/fetch-release-pairs.sh): the time of `tov package` (with its
// proof), then the updater applying the package to a copy of the old tree, against the floor for
// the same work: `bzip2 -dc` of every item of the package plus one `cp` of each file the manifest
// changes. Whole processes, wall time, best of --reps runs, all in one run. With --reference
// UPDATER, a second updater binary (for example one built from an earlier commit) applies each
// package too, to an identical copy.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/tov_archive.h"

namespace {

// Runs a shell command; returns its wall time in seconds, or a negative number on failure.
double Time(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(command.c_str());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return rc == 0 ? seconds : -1.0;
}

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Writes the stored bytes of every item, one bzip2 stream after another, to `path`.
bool ConcatenateItems(const std::string& archive_path, const std::string& path) {
  TovArchive* archive = archive_open(archive_path.c_str());
  if (!archive) return false;
  struct Ctx {
    std::ofstream out;
  } ctx{std::ofstream(path, std::ios::binary)};
  int rc = archive_for_each_item(
      archive,
      [](TovArchive* a, const TovItem* item, void* user) {
        auto* c = static_cast<Ctx*>(user);
        std::vector<char> buf(65536);
        for (int32_t off = 0;;) {
          int32_t n = archive_read_item(a, item, off, buf.data(), static_cast<int32_t>(buf.size()));
          if (n < 0) return 1;
          if (n == 0) return 0;
          c->out.write(buf.data(), n);
          off += n;
        }
      },
      &ctx);
  archive_close(archive);
  return rc == 0 && ctx.out.good();
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  std::string reference;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--reference") == 0) reference = argv[i + 1];
  }
  const std::string cache = Output("bash " + Quote(FETCH_SCRIPT) + " --dir");
  if (std::system(("bash " + Quote(FETCH_SCRIPT)).c_str()) != 0) {
    std::fprintf(stderr, "package_bench: fetching the release pairs failed\n");
    return 1;
  }
  char tmpl[] = "/tmp/package-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string work = tmpl;

  std::printf("%-9s %8s %8s %10s %10s %10s %7s%s\n", "pair", "files", "package", "updater", "floor",
              "(bz+cp)", "ratio", reference.empty() ? "" : "  reference  ref/updater");
  std::istringstream rows(Output("bash " + Quote(FETCH_SCRIPT) + " --list"));
  for (std::string line; std::getline(rows, line);) {
    std::istringstream row(line);
    std::string name, old_v, new_v;
    row >> name >> old_v >> new_v;
    const std::string old_dir = cache + "/" + name + "/" + old_v;
    const std::string new_dir = cache + "/" + name + "/" + new_v;
    const std::string out = work + "/" + name;
    double package = 1e9, apply = 1e9, bz = 1e9, cp = 1e9, ref = 1e9;
    for (int r = 0; r < reps; ++r) {
      std::system(("rm -rf " + Quote(out)).c_str());
      double t = Time(std::string(TOV) + " package " + Quote(old_dir) + " " + Quote(new_dir) + " " +
                      Quote(out + "/update"));
      if (t < 0) return std::fprintf(stderr, "tov package failed for %s\n", name.c_str()), 1;
      package = std::min(package, t);

      // The manifest's changed paths (add, patch, remove) are the files the update touches.
      std::system((std::string(TOV) + " extract -C " + Quote(out + "/m") + " " +
                   Quote(out + "/update/update.tov") + " update.manifest >/dev/null")
                      .c_str());
      std::string list = out + "/changed";
      std::system(("grep -v '^#' " + Quote(out + "/m/update.manifest") +
                   " | awk -F'\"' '{print $(NF-1)}' > " + Quote(list)).c_str());

      std::system(("cp -a " + Quote(old_dir) + " " + Quote(out + "/install")).c_str());
      std::system("sync");
      t = Time("cd " + Quote(out + "/install") + " && " + UPDATER + " " + Quote(out + "/update") +
               " 0");
      apply = std::min(apply, t);
      if (!reference.empty()) {
        std::system(("rm -rf " + Quote(out + "/install") + " && cp -a " + Quote(old_dir) + " " +
                     Quote(out + "/install") + " && sync").c_str());
        t = Time("cd " + Quote(out + "/install") + " && " + Quote(reference) + " " +
                 Quote(out + "/update") + " 0");
        ref = std::min(ref, t);
      }

      ConcatenateItems(out + "/update/update.tov", out + "/items.bz2");
      bz = std::min(bz, Time("bzip2 -dc " + Quote(out + "/items.bz2") + " > /dev/null"));
      // One copy of each file the update changes that exists in the old tree.
      std::system(("mkdir -p " + Quote(out + "/copies")).c_str());
      cp = std::min(cp, Time("cd " + Quote(old_dir) + " && while IFS= read -r f; do [ -f \"$f\" ] && "
                             "cp \"$f\" " + Quote(out + "/copies/x") + "; done < " + Quote(list)));
    }
    std::string files = Output("wc -l < " + Quote(out + "/changed"));
    std::printf("%-9s %8s %7.2fs %9.3fs %9.3fs %4.2f+%4.2f %7.2f", name.c_str(), files.c_str(),
                package, apply, bz + cp, bz, cp, apply / (bz + cp));
    if (!reference.empty()) std::printf(" %9.3fs %12.2f", ref, ref / apply);
    std::printf("\n");
  }
  std::system(("rm -rf " + Quote(work)).c_str());
  return 0;
}
