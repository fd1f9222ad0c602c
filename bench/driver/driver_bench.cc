// The cost of durable backups: the real updater applies a package that touches many files
// ("add" over existing files, "remove", "patch"), with its syncs and without them.
//
// "Without" is the same binary with sync_shim preloaded in skip mode, which turns every fsync,
// fdatasync, syncfs and sync into an immediate success: the updater as it behaved before its
// backups were made durable. "With" preloads the shim in time mode, which calls through and
// reports how many sync calls were made and how long they took. Runs alternate between the two;
// before each, the installation is laid out anew and the file system is synced (untimed), so that
// no run pays for another's dirty pages. Prints the median wall times and their ratio
// (with / without: the cost factor), and the sync calls' share of the run.
//
// The figure depends on the storage: on tmpfs a sync costs nothing, on a disk it is the disk's
// flush latency. Run it on the file system that installations live on.
//
//   driver_bench [--files N] [--size-kb N] [--reps N] [--dir D]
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
};

// Runs the updater with the shim in `mode`; checks that it succeeded.
Run RunUpdater(const std::string& update_dir, const std::string& install, const char* mode) {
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
  std::string binary = UPDATER_BINARY, dir = update_dir, zero = "0";
  char* argv[] = {binary.data(), dir.data(), zero.data(), nullptr};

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
    } else {
      std::fprintf(stderr, "usage: driver_bench [--files N] [--size-kb N] [--reps N] [--dir D]\n");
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
  std::vector<double> with, without, sync_time, sync_share;
  long sync_calls = 0;
  for (long r = 0; r < reps; ++r) {
    const char* order[2] = {"time", "skip"};
    if (r % 2) std::swap(order[0], order[1]);
    for (const char* mode : order) {
      RemoveTree(install);
      for (const auto& [path, content] : before) {
        if (!WriteAll(install + "/" + path, content)) return 1;
      }
      sync();  // untimed: no run pays for the dirty pages of the setup or of an earlier run
      Run run = RunUpdater(update, install, mode);
      if (run.wall < 0) {
        std::fprintf(stderr, "driver_bench: round %ld (%s) failed\n", r + 1, mode);
        return 1;
      }
      if (std::strcmp(mode, "time") == 0) {
        with.push_back(run.wall);
        sync_time.push_back(run.sync_seconds);
        sync_share.push_back(run.sync_seconds / run.wall);
        sync_calls = run.sync_calls;
      } else {
        without.push_back(run.wall);
      }
      std::printf("round %ld, %-13s %.3f s", r + 1,
                  std::strcmp(mode, "time") == 0 ? "with syncs:" : "without syncs:", run.wall);
      if (std::strcmp(mode, "time") == 0) {
        std::printf(" (%ld sync calls, %.3f s in them)", run.sync_calls, run.sync_seconds);
      }
      std::printf("\n");
    }
  }
  const double w = Median(with), wo = Median(without);
  std::printf("\n%-28s %10s %10s %8s\n", "median wall time", "with", "without", "ratio");
  std::printf("%-28s %8.3f s %8.3f s %8.2f\n", "updater, whole run", w, wo, w / wo);
  std::printf("sync calls per run: %ld (%.1f per backed-up file, and the one sync of the finish)\n",
              sync_calls, static_cast<double>(sync_calls - 1) / static_cast<double>(3 * files));
  std::printf("time inside them: median %.3f s, %.0f%% of the run with syncs\n", Median(sync_time),
              100 * Median(sync_share));
  RemoveTree(root);
  return 0;
}
