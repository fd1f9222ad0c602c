// The cost of durability: the real updater applies a package that touches many files ("add" over
// existing files, "remove", "patch"), with its syncs and without them, and, given a second updater
// binary (--reference, for example one built from an earlier commit), that one too.
//
// "Without" is the same binary with sync_shim preloaded in skip mode, which turns every fsync,
// fdatasync, syncfs and sync into an immediate success: the updater with nothing made durable.
// "With" preloads the shim in time mode, which calls through and reports how many sync calls were
// made and how long they took. Runs alternate between the kinds; before each, the installation is
// laid out anew and the file system is synced (untimed), so that no run pays for another's dirty
// pages. Prints the median wall times and their ratios, the sync calls' share of the run, and
// each binary's peak memory (resident set): the patched files sum to files x size, the largest is
// one size.
//
// The figure depends on the storage: on tmpfs a sync costs nothing, on a disk it is the disk's
// flush latency. Run it on the file system that installations live on.
//
//   driver_bench [--files N] [--size-kb N] [--reps N] [--dir D] [--reference UPDATER]
#include <bzlib.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "archive/tov_writer.h"
#include "common/status.h"
#include "patch_between.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteAll(const std::string& path, const std::string& data) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    mkdir(path.substr(0, pos).c_str(), 0755);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}

std::string Random(size_t size, std::mt19937* gen) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>((*gen)() & 0xff);
  return s;
}

std::string Bzip2(const std::string& data) {
  unsigned int cap = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(cap, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &cap, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
    return {};
  }
  out.resize(cap);
  return out;
}

struct Run {
  double wall = -1;  // seconds; negative on failure
  long sync_calls = 0;
  double sync_seconds = 0;
  long peak_kib = 0;  // the updater's largest resident set
};

// Runs `binary` with the shim in `mode`; checks that it succeeded.
Run RunUpdater(const std::string& binary_path, const std::string& update_dir,
               const std::string& install, const char* mode) {
  Run run;
  const std::string report = update_dir + "/../shim-report";
  remove(report.c_str());
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
      env_strings.push_back(*e);
  }
  env_strings.push_back(std::string("LD_PRELOAD=") + SYNC_SHIM);
  env_strings.push_back(std::string("SYNC_SHIM_MODE=") + mode);
  env_strings.push_back("SYNC_SHIM_REPORT=" + report);
  std::vector<char*> env;
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  // Started through GNU time, a small process: the peak memory of a child forked from this
  // benchmark would count the benchmark's own pages, which it shares until it execs.
  const std::string rss_report = update_dir + "/../rss-report";
  std::string time_tool = "/usr/bin/time", format = "-f%M", output = "-o" + rss_report;
  std::string binary = binary_path, dir = update_dir, zero = "0";
  char* argv[] = {time_tool.data(), format.data(), output.data(), binary.data(),
                  dir.data(),       zero.data(),   nullptr};

  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(install.c_str()) != 0) _exit(126);
    execve(argv[0], argv, env.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return run;
  }
  run.peak_kib = std::atol(ReadAll(rss_report).c_str());
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (ReadAll(update_dir + "/update.status") != "succeeded\n") {
    std::fprintf(stderr, "driver_bench: the update failed: %s",
                 ReadAll(update_dir + "/update.status").c_str());
    return run;
  }
  long ns = 0;
  if (std::sscanf(ReadAll(report).c_str(), "%ld %ld", &run.sync_calls, &ns) != 2) {
    std::fprintf(stderr, "driver_bench: no report from the shim\n");
    return run;
  }
  run.sync_seconds = ns / 1e9;
  run.wall = wall;
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  long files = 100, size_kb = 16, reps = 5;
  std::string reference;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) {
      files = std::atol(argv[++i]);
    } else if (a == "--size-kb" && i + 1 < argc) {
      size_kb = std::atol(argv[++i]);
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::atol(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (a == "--reference" && i + 1 < argc) {
      reference = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: driver_bench [--files N] [--size-kb N] [--reps N] [--dir D] "
                   "[--reference UPDATER]\n");
      return 2;
    }
  }
  if (files < 1 || size_kb < 1 || reps < 1) {
    std::fprintf(stderr, "driver_bench: --files, --size-kb and --reps must be positive\n");
    return 2;
  }

  std::string root = base + "/driver-bench-XXXXXX";
  if (!mkdtemp(root.data())) {
    std::fprintf(stderr, "driver_bench: cannot create a directory in %s\n", base.c_str());
    return 1;
  }
  struct statfs fs;
  const bool on_tmpfs = statfs(root.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
  const std::string update = root + "/update", install = root + "/install";
  mkdir(update.c_str(), 0755);

  // Per kind: a file replaced by "add", a file removed, a file patched.
  std::mt19937 gen(1);
  const size_t size = static_cast<size_t>(size_kb) * 1024;
  std::map<std::string, std::string> before;
  std::string manifest;
  TovWriter writer;
  std::vector<std::pair<std::string, std::string>> items;
  for (long i = 0; i < files; ++i) {
    const std::string n = std::to_string(i);
    before["gone/r" + n] = Random(size, &gen);
    before["lib/a" + n] = Random(size, &gen);
    before["bin/p" + n] = Random(size, &gen);
    manifest += "remove \"gone/r" + n + "\"\nadd \"lib/a" + n + "\"\npatch \"p" + n +
                ".diff\" \"bin/p" + n + "\"\n";
    items.push_back({"lib/a" + n, Random(size, &gen)});
    items.push_back({"p" + n + ".diff", PatchBetween(before["bin/p" + n], Random(size, &gen))});
  }
  items.insert(items.begin(), {"update.manifest", manifest});
  if (writer.Open((update + "/update.tov").c_str()) != STATUS_OK) return 1;
  for (const auto& [name, content] : items) {
    std::string stored = Bzip2(content);
    if (writer.AddItem(name, stored.data(), stored.size(), 0644) != STATUS_OK) return 1;
  }
  if (writer.Finish() != STATUS_OK) return 1;

  std::printf("%ld files replaced, %ld removed, %ld patched, %ld KiB each, in %s%s; %ld rounds\n",
              files, files, files, size_kb, root.c_str(),
              on_tmpfs ? " (tmpfs: syncs cost nothing here, the ratio means little)" : "", reps);
  // The kinds of run: this updater with and without its syncs, and the reference with its syncs.
  struct Kind {
    Kind(const char* n, std::string b, const char* m) : name(n), binary(std::move(b)), mode(m) {}
    const char* name;
    std::string binary;
    const char* mode;
    std::vector<double> wall, sync_time, sync_share;
    long sync_calls = 0, peak_kib = 0;
  };
  std::vector<Kind> kinds = {Kind("with syncs", UPDATER_BINARY, "time"),
                             Kind("without syncs", UPDATER_BINARY, "skip")};
  if (!reference.empty()) kinds.push_back(Kind("reference", reference, "time"));
  for (long r = 0; r < reps; ++r) {
    for (size_t k = 0; k < kinds.size(); ++k) {
      Kind& kind = kinds[(k + static_cast<size_t>(r)) % kinds.size()];  // alternating order
      RemoveTree(install);
      for (const auto& [path, content] : before) {
        if (!WriteAll(install + "/" + path, content)) return 1;
      }
      sync();  // untimed: no run pays for the dirty pages of the setup or of an earlier run
      Run run = RunUpdater(kind.binary, update, install, kind.mode);
      if (run.wall < 0) {
        std::fprintf(stderr, "driver_bench: round %ld (%s) failed\n", r + 1, kind.name);
        return 1;
      }
      kind.wall.push_back(run.wall);
      kind.sync_time.push_back(run.sync_seconds);
      kind.sync_share.push_back(run.sync_seconds / run.wall);
      kind.sync_calls = run.sync_calls;
      kind.peak_kib = std::max(kind.peak_kib, run.peak_kib);
      std::printf("round %ld, %-14s %.3f s (%ld sync calls, %.3f s in them, peak %ld KiB)\n", r + 1,
                  kind.name, run.wall, run.sync_calls, run.sync_seconds, run.peak_kib);
    }
  }
  const double with = Median(kinds[0].wall);
  std::printf("\n%-16s %12s %8s %12s %14s %12s\n", "median", "wall", "ratio", "sync calls",
              "time in syncs", "peak memory");
  for (const Kind& kind : kinds) {
    const double wall = Median(kind.wall);
    std::printf("%-16s %10.3f s %8.2f %12ld %12.3f s %8ld KiB\n", kind.name, wall, wall / with,
                std::strcmp(kind.mode, "time") == 0 ? kind.sync_calls : 0L,
                Median(kind.sync_time), kind.peak_kib);
  }
  std::printf("(ratio: against this updater with its syncs; the patched files sum to %ld KiB)\n",
              files * size_kb);
  RemoveTree(root);
  return 0;
}
