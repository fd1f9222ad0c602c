// diff_bench: the patch generator side by side with Debian's bsdiff on real release pairs.
//
//   diff_bench [--repeat N] [--only TEXT] [--list FILE] [--top N]
//
// The corpus comes from diff_corpus.sh (or from FILE, one "LABEL OLD NEW" a line). For each pair
// both programs run as child processes, alternately, N times each (default 1); the figures are
// whole-process ones from wait4: CPU time (user + system, i.e. on one core), wall time and peak
// resident memory, the best of the N runs. Sizes are those of bsdiff's patch file and of our
// compressed archive item. Each of our patches is also applied once with the updater's ApplyDiff
// (ktdiff_gen --check), untimed.
//
// Targets per file: item not larger than bsdiff's patch; CPU time at most 0.25 x bsdiff's (files of
// 1 MB and more); peak memory at most 5 x old + 2 x new + 16 MiB. Over the corpus: at most 0.93 x
// bsdiff's size in sum; on the major-version jumps (cpp-11-cpp-12, libllvm14-libllvm15) at most
// 0.85. "ship" marks files that `package` would ship as a patch (item not larger than the new file
// compressed whole, else it adds the file); the sums are given over all files and over those.
// After the table of every file come the sums per pair (the label up to its colon), the N largest
// files again (--top, default 25), and the time and memory summary.

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/guards.h"
#include "common/status.h"
#include "tools/diff/bzip2_blocks.h"

namespace {

struct Usage {
  bool ok = false;
  double cpu = 0;   // user + system seconds
  double wall = 0;  // seconds
  long rss_kb = 0;  // peak resident set
};

// Runs `argv` as a child with its output discarded and measures it.
Usage Run(const std::vector<std::string>& argv) {
  Usage u;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return u;
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return u;
  u.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  u.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
          ru.ru_stime.tv_usec / 1e6;
  u.rss_kb = ru.ru_maxrss;
  u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return u;
}

void KeepBest(const Usage& run, Usage* best) {
  if (!best->ok) {
    *best = run;
    return;
  }
  best->cpu = std::min(best->cpu, run.cpu);
  best->wall = std::min(best->wall, run.wall);
  best->rss_kb = std::min(best->rss_kb, run.rss_kb);
}

long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Size of the file compressed whole, as `package` would add it. The file is mapped and the heap
// trimmed afterwards: a child forked later starts as a copy of this process, and the peak
// resident memory measured for it would include what this process still held.
long CompressedSize(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) return -1;
  const size_t size = static_cast<size_t>(st.st_size);
  void* data = nullptr;
  if (size > 0) {
    data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return -1;
  }
  long result = -1;
  {
    std::vector<unsigned char> out;
    if (Bzip2CompressBlocks(static_cast<const unsigned char*>(data), size, nullptr, 0, &out) ==
        STATUS_OK) {
      result = static_cast<long>(out.size());
    }
  }
  if (data != nullptr) munmap(data, size);
  malloc_trim(0);
  return result;
}

struct Pair {
  std::string label, old_path, new_path;
};

std::vector<Pair> ReadPairs(FILE* in) {
  std::vector<Pair> pairs;
  char line[8192];
  while (std::fgets(line, sizeof line, in)) {
    char a[4096], b[4096], c[4096];
    if (std::sscanf(line, "%4095s %4095s %4095s", a, b, c) == 3) pairs.push_back({a, b, c});
  }
  return pairs;
}

struct Sums {
  double ours = 0, theirs = 0;
  int files = 0;
  int larger = 0;  // files whose item is larger than bsdiff's patch
};

struct Row {
  std::string line;
  long new_size;
};

std::string PairOf(const std::string& label) {
  const size_t colon = label.find(':');
  return colon == std::string::npos ? label : label.substr(0, colon);
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 1;
  int top = 25;
  std::string only, list;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--list" && i + 1 < argc) {
      list = argv[++i];
    } else if (a == "--top" && i + 1 < argc) {
      top = std::max(0, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: diff_bench [--repeat N] [--only TEXT] [--list FILE] [--top N]\n");
      return a == "-h" ? 0 : 2;
    }
  }
  std::vector<Pair> pairs;
  if (list.empty()) {
    UniqueFile in(popen("bash " CORPUS_SCRIPT, "r"));
    if (!in) return 1;
    pairs = ReadPairs(in.get());
    if (pclose(in.release()) != 0) {
      std::fprintf(stderr, "diff_bench: %s failed\n", CORPUS_SCRIPT);
      return 1;
    }
  } else {
    UniqueFile in(std::fopen(list.c_str(), "r"));
    if (!in) return 1;
    pairs = ReadPairs(in.get());
  }
  char scratch[] = "/tmp/diff_bench.XXXXXX";
  if (!mkdtemp(scratch)) return 1;
  const std::string bs_out = std::string(scratch) + "/bsdiff.patch";
  const std::string kt_out = std::string(scratch) + "/ktdiff.item";

  char header[512];
  std::snprintf(header, sizeof header, "%-58s %9s %9s %9s %6s %6s %6s %7s %7s %5s  %s\n", "file",
                "new", "bsdiff", "ours", "size", "cpu", "wall", "rss MB", "budget", "ship",
                "targets");
  std::fputs(header, stdout);
  Sums all, shipped;
  std::vector<std::pair<std::string, Sums>> per_pair;
  std::vector<Row> rows;
  double bs_cpu = 0, kt_cpu = 0;
  double big_bs_cpu = 0, big_kt_cpu = 0, worst_big_cpu = 0;
  std::string worst_big_label;
  int big_files = 0, big_over_time = 0, over_memory = 0;
  double worst_memory = 0;
  int failures = 0;
  for (const Pair& p : pairs) {
    if (!only.empty() && p.label.find(only) == std::string::npos) continue;
    Usage bs, kt;
    for (int r = 0; r < repeat; ++r) {
      KeepBest(Run({"/usr/bin/bsdiff", p.old_path, p.new_path, bs_out}), &bs);
      KeepBest(Run({KTDIFF_GEN, p.old_path, p.new_path, kt_out}), &kt);
    }
    const long bs_size = FileSize(bs_out);
    const long kt_size = FileSize(kt_out);
    const bool checked = Run({KTDIFF_GEN, "--check", p.old_path, p.new_path, kt_out}).ok;
    if (!bs.ok || !kt.ok || !checked || bs_size < 0 || kt_size < 0) {
      std::printf("%-58s FAILED (bsdiff %d, ours %d, check %d)\n", p.label.c_str(), bs.ok, kt.ok,
                  checked);
      ++failures;
      continue;
    }
    const long old_size = FileSize(p.old_path);
    const long new_size = FileSize(p.new_path);
    const double budget_mb = (5.0 * old_size + 2.0 * new_size) / (1 << 20) + 16;
    const bool ship = kt_size <= CompressedSize(p.new_path);
    std::string verdict;
    if (kt_size > bs_size) verdict += " SIZE";
    if (kt.cpu > 0.25 * bs.cpu) verdict += " TIME";
    if (kt.rss_kb / 1024.0 > budget_mb) verdict += " MEMORY";
    std::string label = p.label.size() > 58 ? "..." + p.label.substr(p.label.size() - 55) : p.label;
    char line[512];
    std::snprintf(line, sizeof line, "%-58s %9ld %9ld %9ld %6.3f %6.3f %6.3f %7.1f %7.1f %5s %s\n",
                  label.c_str(), new_size, bs_size, kt_size, double(kt_size) / bs_size,
                  bs.cpu > 0 ? kt.cpu / bs.cpu : 0.0, bs.wall > 0 ? kt.wall / bs.wall : 0.0,
                  kt.rss_kb / 1024.0, budget_mb, ship ? "yes" : "no",
                  verdict.empty() ? "met" : verdict.c_str());
    std::fputs(line, stdout);
    std::fflush(stdout);
    rows.push_back({line, new_size});
    const std::string pair = PairOf(p.label);
    if (per_pair.empty() || per_pair.back().first != pair) per_pair.push_back({pair, Sums()});
    for (Sums* sums : {&all, &per_pair.back().second}) {
      sums->ours += kt_size;
      sums->theirs += bs_size;
      ++sums->files;
      sums->larger += kt_size > bs_size;
    }
    if (ship) {
      shipped.ours += kt_size;
      shipped.theirs += bs_size;
      ++shipped.files;
    }
    bs_cpu += bs.cpu;
    kt_cpu += kt.cpu;
    if (std::max(old_size, new_size) >= (1L << 20)) {
      ++big_files;
      big_bs_cpu += bs.cpu;
      big_kt_cpu += kt.cpu;
      const double ratio = bs.cpu > 0 ? kt.cpu / bs.cpu : 0.0;
      big_over_time += ratio > 0.25;
      if (ratio > worst_big_cpu) {
        worst_big_cpu = ratio;
        worst_big_label = p.label;
      }
    }
    over_memory += kt.rss_kb / 1024.0 > budget_mb;
    worst_memory = std::max(worst_memory, kt.rss_kb / 1024.0 / budget_mb);
  }
  std::printf("\nper pair: %-40s %6s %6s %12s %12s %6s\n", "pair", "files", "larger", "bsdiff",
              "ours", "ratio");
  for (const auto& [name, sums] : per_pair) {
    std::printf("          %-40s %6d %6d %12.0f %12.0f %6.4f\n", name.c_str(), sums.files,
                sums.larger, sums.theirs, sums.ours, sums.theirs > 0 ? sums.ours / sums.theirs : 0);
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.new_size > b.new_size; });
  std::printf("\nthe %d largest new files:\n", std::min<int>(top, static_cast<int>(rows.size())));
  std::fputs(header, stdout);
  for (size_t i = 0; i < rows.size() && i < static_cast<size_t>(top); ++i) {
    std::fputs(rows[i].line.c_str(), stdout);
  }
  std::printf("\nfiles larger than bsdiff's patch: %d of %d\n", all.larger, all.files);
  std::printf("files of 1 MB and more: %d; CPU time ours/bsdiff summed %.3f, worst %.3f (%s), "
              "%d over 0.25\n",
              big_files, big_bs_cpu > 0 ? big_kt_cpu / big_bs_cpu : 0, worst_big_cpu,
              worst_big_label.c_str(), big_over_time);
  std::printf("peak memory over the budget: %d files; worst peak/budget %.3f\n", over_memory,
              worst_memory);
  std::printf("\nsummed sizes, all %d files: ours/bsdiff = %.4f (%.0f vs %.0f bytes)\n", all.files,
              all.theirs > 0 ? all.ours / all.theirs : 0, all.ours, all.theirs);
  std::printf("summed sizes, %d files shipped as patches: ours/bsdiff = %.4f\n", shipped.files,
              shipped.theirs > 0 ? shipped.ours / shipped.theirs : 0);
  std::printf("summed CPU time: ours/bsdiff = %.3f (%.2f s vs %.2f s)\n",
              bs_cpu > 0 ? kt_cpu / bs_cpu : 0, kt_cpu, bs_cpu);
  std::string cleanup = std::string("rm -rf ") + scratch;
  if (std::system(cleanup.c_str()) != 0) return 1;
  return failures == 0 ? 0 : 1;
}
