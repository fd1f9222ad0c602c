// Applying real patches: for the large binaries of the release pairs
// (scripts/fetch-release-pairs.sh), Debian's bsdiff makes a patch from the old version to the new
// one, which is converted to KTDIFF10.
// Side by side, in one run, on the same files:
//   - LoadSourceFile + ApplyDiff in this process (open, load, check the CRC, apply, close);
//   - patch_apply, a child process doing the same as the updater does;
//   - Debian's bspatch on the equivalent bsdiff patch, as a child process;
// with the median wall time of several alternating runs, and each child's peak resident size
// against source size + patch size.
//
// Usage: patch_bench [RUNS]   (default 7). Fetches the release pairs first if they are missing.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bsdiff_convert.h"
#include "bench_util.h"
#include "common/guards.h"
#include "common/status.h"
#include "patch/patch_format.h"

namespace {

using namespace bench;

const std::string kScript = std::string(UPDATER_SOURCE_DIR) + "/scripts/fetch-release-pairs.sh";

struct BenchFile {
  const char* package;
  const char* path;
};

const BenchFile kFiles[] = {
    {"libssl3", "usr/lib/" UPDATER_MULTIARCH "/libcrypto.so.3"},
    {"libc6", "lib/" UPDATER_MULTIARCH "/libc.so.6"},
    {"git", "usr/bin/git"},
    {"libssl3", "usr/lib/" UPDATER_MULTIARCH "/libssl.so.3"},
};

// Runs argv, returns its standard output; dies unless it exits with 0.
std::string Run(const std::vector<std::string>& args) {
  int pipefd[2];
  if (pipe(pipefd) != 0) Die("pipe failed");
  pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("failed: " + args[0] + " " + args.back());
  return out;
}

// LoadSourceFile + ApplyDiff in this process, as the patch action does; returns milliseconds.
double ApplyInProcess(const std::string& patch, const std::string& source, const std::string& out) {
  double start = NowMs();
  UniqueFd patch_fd(open(patch.c_str(), O_RDONLY));
  UniqueFd source_fd(open(source.c_str(), O_RDONLY));
  UniqueFd out_fd(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  int status = ApplyPatchFile(patch_fd.get(), source_fd.get(), out_fd.get());
  if (out_fd.reset() != 0 || status != STATUS_OK) Die("in-process apply failed: " + patch);
  return NowMs() - start;
}

struct ChildRun {
  double ms;      // wall time
  double cpu_ms;  // user + system time
  long maxrss_kb;
};

ChildRun Measure(std::vector<std::string> args) {
  args.insert(args.begin(), MEASURE_CHILD);
  std::istringstream out(Run(args));
  long long wall_ns = 0, cpu_ns = 0;
  long rss = 0;
  int exit_code = -1;
  out >> wall_ns >> cpu_ns >> rss >> exit_code;
  if (exit_code != 0) Die("child failed: " + args[1]);
  return {wall_ns / 1e6, cpu_ns / 1e6, rss};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  if (runs < 1) runs = 1;
  Run({"/bin/bash", kScript});  // quiet and quick when the cache is complete
  std::string cache = Run({"/bin/bash", kScript, "--dir"});
  cache.erase(cache.find_last_not_of('\n') + 1);
  std::istringstream list(Run({"/bin/bash", kScript, "--list"}));

  struct Versions {
    std::string package, old_version, new_version;
  };
  std::vector<Versions> versions;
  for (std::string line; std::getline(list, line);) {
    std::istringstream row(line);
    Versions v;
    row >> v.package >> v.old_version >> v.new_version;
    versions.push_back(v);
  }

  char tmpl[] = "/tmp/patch_bench.XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp failed");
  const std::string tmp = tmpl;

  // The resident size of patch_apply on an empty patch: what the process costs without data.
  long baseline_kb = 0;
  {
    const std::string empty = tmp + "/empty", empty_patch = tmp + "/empty.ktdiff";
    WriteAll(empty, "");
    WriteAll(empty_patch, AssemblePatch(0, 0, 0, "", "", ""));
    baseline_kb = Measure({APPLY_PROGRAM, empty_patch, empty, tmp + "/empty.out"}).maxrss_kb;
  }

  struct Result {
    std::string name;
    size_t source, ktdiff, bsdiff;
    double in_process, apply, bspatch, apply_cpu, bspatch_cpu;
    long apply_rss, bspatch_rss;
  };
  std::vector<Result> results;
  for (const BenchFile& f : kFiles) {
    const Versions* v = nullptr;
    for (const Versions& x : versions) {
      if (x.package == f.package) v = &x;
    }
    if (!v) Die(std::string(f.package) + " has no row in " + kScript);
    const std::string old_path = cache + "/" + f.package + "/" + v->old_version + "/" + f.path;
    const std::string new_path = cache + "/" + f.package + "/" + v->new_version + "/" + f.path;
    const std::string old_data = ReadAll(old_path), new_data = ReadAll(new_path);

    const std::string bs_patch = tmp + "/patch.bsdiff", kt_patch = tmp + "/patch.ktdiff";
    const std::string out_kt = tmp + "/out.kt", out_bs = tmp + "/out.bs";
    Run({"/usr/bin/bsdiff", old_path, new_path, bs_patch});
    const std::string bsdiff = ReadAll(bs_patch);
    std::string ktdiff, error;
    if (!testing_support::ConvertBsdiffToKtdiff(bsdiff, old_data, &ktdiff, &error)) Die(error);
    WriteAll(kt_patch, ktdiff);

    std::vector<double> in_process, apply, bspatch, apply_cpu, bspatch_cpu;
    Result r = {std::strrchr(f.path, '/') + 1, old_data.size(), ktdiff.size(), bsdiff.size(),
                0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i <= runs; ++i) {  // run 0 warms the page cache and is not counted
      double a = ApplyInProcess(kt_patch, old_path, out_kt);
      ChildRun b = Measure({APPLY_PROGRAM, kt_patch, old_path, out_kt});
      ChildRun c = Measure({"/usr/bin/bspatch", old_path, out_bs, bs_patch});
      if (i == 0) continue;
      in_process.push_back(a);
      apply.push_back(b.ms);
      bspatch.push_back(c.ms);
      apply_cpu.push_back(b.cpu_ms);
      bspatch_cpu.push_back(c.cpu_ms);
      r.apply_rss = std::max(r.apply_rss, b.maxrss_kb);
      r.bspatch_rss = std::max(r.bspatch_rss, c.maxrss_kb);
    }
    if (ReadAll(out_kt) != new_data || ReadAll(out_bs) != new_data) {
      Die(std::string("output differs from the new version of ") + f.path);
    }
    r.in_process = Median(in_process);
    r.apply = Median(apply);
    r.bspatch = Median(bspatch);
    r.apply_cpu = Median(apply_cpu);
    r.bspatch_cpu = Median(bspatch_cpu);
    results.push_back(r);
  }

  const double mib = 1024.0 * 1024.0;
  std::printf("Time, ms: median of %d alternating runs (wall, and user+system CPU of the child)\n",
              runs);
  std::printf("%-16s %8s | %8s %8s %8s | %8s %8s %8s\n", "file", "in-proc", "apply", "bspatch",
              "bsp/app", "apply", "bspatch", "bsp/app");
  std::printf("%-16s %8s | %8s %8s %8s | %8s %8s %8s\n", "", "wall", "wall", "wall", "", "cpu",
              "cpu", "");
  for (const Result& r : results) {
    std::printf("%-16s %8.2f | %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f\n", r.name.c_str(),
                r.in_process, r.apply, r.bspatch, r.bspatch / r.apply, r.apply_cpu,
                r.bspatch_cpu, r.bspatch_cpu / r.apply_cpu);
  }
  std::printf("\nPeak memory, MiB (patch_apply on an empty patch: %.2f MiB, the baseline)\n",
              baseline_kb / 1024.0);
  std::printf("%-16s %8s %8s %8s %8s | %8s %8s %8s | %8s %8s\n", "file", "source", "ktdiff",
              "bsdiff", "src+kt", "apply", "-base", "/src+kt", "bspatch", "bsp/app");
  for (const Result& r : results) {
    const double apply = r.apply_rss / 1024.0, above = (r.apply_rss - baseline_kb) / 1024.0;
    const double input = (r.source + r.ktdiff) / mib;
    std::printf("%-16s %8.2f %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f | %8.2f %8.2f\n",
                r.name.c_str(), r.source / mib, r.ktdiff / mib, r.bsdiff / mib, input, apply,
                above, above / input, r.bspatch_rss / 1024.0, r.bspatch_rss / 1024.0 / apply);
  }
  std::printf("\nin-proc: LoadSourceFile+ApplyDiff in this process; apply: the same in a child "
              "(patch_apply);\nbspatch: Debian's bspatch on the equivalent bsdiff patch, in a "
              "child. Every output is checked\nagainst the new version.\n");
  Run({"/bin/rm", "-rf", tmp});
  return 0;
}
