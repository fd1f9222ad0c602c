// diff_bench: the patch generator side by side with Debian's bsdiff on real release pairs.
//
//   diff_bench [--repeat N] [--only TEXT] [--list FILE] [--top N]
//
// The corpus comes from diff_corpus.sh (or from FILE, one "LABEL OLD NEW" a line). For each pair
// bsdiff and our generator in each codec (bzip2, xz, zstd) run as child processes, alternately,
// N times each (default 1); the figures are whole-process ones from wait4: CPU time (user +
// system, i.e. on one core) and peak resident memory, the best of the N runs. Sizes are those of
// bsdiff's patch file and of our archive items; "min" is the item `tov package --codec smallest`
// makes, the smallest of the three (equal sizes: zstd, then xz, then bzip2). Each of our items is
// also decoded and its patch applied once with the updater's code (ktdiff_gen --check), untimed.
// "zs-pf" is `zstd -19 --long --patch-from=OLD` (its window covering both files), the other peer
// a package could ship; "peer<" counts the files where bsdiff's or zstd's patch is smaller than
// our smallest item; "KZ" counts the files whose smallest item is a KTDIFZ patch.
//
// Targets: bzip2 items not larger than bsdiff's patch on any file, at most 0.93 x bsdiff's size in
// sum and 0.85 on the major-version jumps (cpp-11-cpp-12, libllvm14-libllvm15); smallest items at
// most 0.80 x bsdiff's size in sum; CPU time at most 0.25 x bsdiff's (files of 1 MB and more) in
// each codec; peak memory at most 5 x old + 2 x new + 16 MiB in each codec, x86-64 programs
// included (their KTDIFX10 candidates are made in the files' own buffers, as `tov package` makes
// them), and no more than HDiffPatch's 365 MB on libreoffice-core's libmergedlo.so (66 MiB: the
// old file, its suffix array packed to 27 bits a position and the new file, which waits parked
// while the array is sorted). In each codec a patch item is shipped only when it is not larger than the new file's
// item in that codec (else the package adds the file): "add" counts the files where the package
// would add it instead.
// After the table of every file come the sums per pair (the label up to its colon), per size class
// of the new file and per kind of file (x86 code, other binary, text), the N largest files again
// (--top, default 25), and the time and memory summary per codec.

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

#include "archive/item_codec.h"
#include "common/guards.h"
#include "common/status.h"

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

// Whether the file compressed whole with `codec`, as `package` would add it, comes out smaller
// than `limit` (the patch item), in which case the package adds the file. Compressing stops at
// the limit. The file is mapped and the heap trimmed afterwards: a child forked later starts as a
// copy of this process, and the peak resident memory measured for it would include what this
// process still held.
int SmallerWhole(const std::string& path, ItemCodec codec, long limit) {
  UniqueFd fd(open(path.c_str(), O_RDONLY));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) return -1;
  const size_t size = static_cast<size_t>(st.st_size);
  void* data = nullptr;
  if (size > 0) {
    data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return -1;
  }
  int result = -1;
  {
    std::vector<unsigned char> out;
    ItemCompression how;
    how.content = IsX86Executable(static_cast<const unsigned char*>(data), size)
                      ? XzContent::kX86Code
                      : XzContent::kGeneral;
    how.limit = static_cast<size_t>(limit);
    bool fits = false;
    if (CompressItem(codec, static_cast<const unsigned char*>(data), size, how, &out, &fits) ==
        STATUS_OK) {
      result = fits ? 1 : 0;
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

constexpr int kCodecs = 3;
const ItemCodec kCodecList[kCodecs] = {ItemCodec::kBzip2, ItemCodec::kXz, ItemCodec::kZstd};
const char* const kCodecNames[kCodecs] = {"bzip2", "xz", "zstd"};

// Sizes summed over files: bsdiff's, zstd's patch-from, ours in each codec, and the smallest of
// ours.
struct Sums {
  double theirs = 0;
  double patch_from = 0;
  int peer_smaller = 0;  // files where bsdiff's or zstd's patch is smaller than our smallest
  double ours[kCodecs] = {0, 0, 0};
  double smallest = 0;
  int files = 0;
  int larger = 0;  // files whose bzip2 item is larger than bsdiff's patch
  int zstd_diff = 0;  // files whose smallest item is a KTDIFZ one (the zstd run's)
};

// Whether the item at `path` is a stored KTDIFZ patch (its tag, "Z", first).
bool IsZstdDiffItem(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY));
  char tag;
  return fd.valid() && read(fd.get(), &tag, 1) == 1 && tag == 'Z';
}

struct Row {
  std::string line;
  long new_size;
};

// The kind of a file as the summary groups them: x86 code, text (no NUL and few control bytes in
// its first 64 KiB), or other binary data.
const char* KindOf(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY));
  unsigned char head[65536];
  const ssize_t n = fd.valid() ? read(fd.get(), head, sizeof head) : -1;
  if (n <= 0) return "other binary";
  if (IsX86Executable(head, static_cast<size_t>(n))) return "x86 code";
  size_t control = 0;
  for (ssize_t i = 0; i < n; ++i) {
    if (head[i] == 0) return "other binary";
    control += head[i] < 9 || (head[i] > 13 && head[i] < 32);
  }
  return control * 100 < static_cast<size_t>(n) ? "text" : "other binary";
}

// The size class of a new file of `size` bytes.
const char* SizeClassOf(long size) {
  if (size < (16 << 10)) return "below 16 KiB";
  if (size < (256 << 10)) return "16 KiB to 256 KiB";
  if (size < (4 << 20)) return "256 KiB to 4 MiB";
  return "4 MiB and more";
}

// The base-2 logarithm of the zstd window that covers `size` bytes (at least 10, at most 30).
int WindowLogFor(long size) {
  int log = 10;
  while (log < 30 && (1L << log) < size) ++log;
  return log;
}

std::string PairOf(const std::string& label) {
  const size_t colon = label.find(':');
  return colon == std::string::npos ? label : label.substr(0, colon);
}

// Time and memory per codec over the files of 1 MB and more, and memory over all files.
struct CodecCost {
  double big_cpu = 0;  // ours, files of 1 MB and more
  double worst_big = 0;
  std::string worst_big_label;
  int big_over_time = 0;
  int over_memory = 0;
  double worst_memory = 0;
  int adds = 0;  // files whose whole item is smaller than the patch item
};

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
    // A popen stream is closed by pclose only, never by a guard's fclose.
    FILE* in = popen("bash " CORPUS_SCRIPT, "r");
    if (!in) return 1;
    pairs = ReadPairs(in);
    if (pclose(in) != 0) {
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
  const std::string pf_out = std::string(scratch) + "/patch-from.zst";

  char header[512];
  std::snprintf(header, sizeof header,
                "%-50s %9s %9s %9s %9s %9s %9s %6s %6s %6s %6s %6s %5s %5s %5s %6s %6s %4s %s\n",
                "file", "new", "bsdiff", "zs-pf", "bzip2", "xz", "zstd", "pf/bs", "bz/bs", "xz/bs",
                "zs/bs", "min/bs",
                "cpubz", "cpuxz", "cpuzs", "rssMB", "budget", "add", "targets");
  std::fputs(header, stdout);
  Sums all;
  std::vector<std::pair<std::string, Sums>> per_pair, per_size, per_kind;
  for (const char* c : {"below 16 KiB", "16 KiB to 256 KiB", "256 KiB to 4 MiB", "4 MiB and more"}) {
    per_size.push_back({c, Sums()});
  }
  for (const char* k : {"x86 code", "other binary", "text"}) per_kind.push_back({k, Sums()});
  std::vector<Row> rows;
  CodecCost cost[kCodecs];
  double big_bs_cpu = 0;
  int big_files = 0;
  int failures = 0;
  for (const Pair& p : pairs) {
    if (!only.empty() && p.label.find(only) == std::string::npos) continue;
    Usage bs, kt[kCodecs];
    long kt_size[kCodecs];
    bool checked = true;
    for (int r = 0; r < repeat; ++r) {
      KeepBest(Run({"/usr/bin/bsdiff", p.old_path, p.new_path, bs_out}), &bs);
      for (int c = 0; c < kCodecs; ++c) {
        KeepBest(Run({KTDIFF_GEN, "--codec", kCodecNames[c], p.old_path, p.new_path,
                      kt_out + kCodecNames[c]}),
                 &kt[c]);
      }
    }
    bool ok = bs.ok;
    for (int c = 0; c < kCodecs; ++c) {
      kt_size[c] = FileSize(kt_out + kCodecNames[c]);
      ok = ok && kt[c].ok && kt_size[c] >= 0;
      checked = checked && Run({KTDIFF_GEN, "--check", "--codec", kCodecNames[c], p.old_path,
                                p.new_path, kt_out + "check"})
                               .ok;
    }
    const long bs_size = FileSize(bs_out);
    const long old_size = FileSize(p.old_path);
    const long new_size = FileSize(p.new_path);
    unlink(pf_out.c_str());
    const std::string long_mode = "--long=" + std::to_string(WindowLogFor(old_size + new_size));
    const bool pf_ok = Run({"/usr/bin/zstd", "-qq", "-f", "-19", long_mode,
                            "--patch-from=" + p.old_path, p.new_path, "-o", pf_out})
                           .ok;
    const long pf_size = pf_ok ? FileSize(pf_out) : -1;
    ok = ok && pf_size >= 0;
    if (!ok || !checked || bs_size < 0) {
      std::printf("%-50s FAILED (bsdiff %d, bzip2 %d, xz %d, zstd %d, check %d)\n",
                  p.label.c_str(), bs.ok, kt[0].ok, kt[1].ok, kt[2].ok, checked);
      ++failures;
      continue;
    }
    const char* kind = KindOf(p.new_path);
    const double budget_mb = (5.0 * old_size + 2.0 * new_size) / (1 << 20) + 16;
    // The smallest item, ties to zstd, then xz, then bzip2.
    long smallest = kt_size[2];
    if (kt_size[1] < smallest) smallest = kt_size[1];
    if (kt_size[0] < smallest) smallest = kt_size[0];
    const bool zstd_diff = smallest == kt_size[2] && IsZstdDiffItem(kt_out + kCodecNames[2]);
    std::string verdict;
    if (kt_size[0] > bs_size) verdict += " SIZE";
    const bool big = std::max(old_size, new_size) >= (1L << 20);
    double rss_mb = 0;
    std::string adds;
    for (int c = 0; c < kCodecs; ++c) {
      const double ratio = bs.cpu > 0 ? kt[c].cpu / bs.cpu : 0.0;
      if (big && ratio > 0.25) verdict += std::string(" TIME-") + kCodecNames[c];
      const double mb = kt[c].rss_kb / 1024.0;
      rss_mb = std::max(rss_mb, mb);
      if (mb > budget_mb) {
        verdict += std::string(" MEMORY-") + kCodecNames[c];
        ++cost[c].over_memory;
      }
      cost[c].worst_memory = std::max(cost[c].worst_memory, mb / budget_mb);
      if (big) {
        cost[c].big_cpu += kt[c].cpu;
        cost[c].big_over_time += ratio > 0.25;
        if (ratio > cost[c].worst_big) {
          cost[c].worst_big = ratio;
          cost[c].worst_big_label = p.label;
        }
      }
      if (SmallerWhole(p.new_path, kCodecList[c], kt_size[c]) == 1) {
        ++cost[c].adds;
        adds += kCodecNames[c][0];
      }
    }
    if (big) {
      ++big_files;
      big_bs_cpu += bs.cpu;
    }
    std::string label = p.label.size() > 50 ? "..." + p.label.substr(p.label.size() - 47) : p.label;
    auto r = [&](long ours) { return double(ours) / bs_size; };
    auto t = [&](int c) { return bs.cpu > 0 ? kt[c].cpu / bs.cpu : 0.0; };
    char line[640];
    std::snprintf(line, sizeof line,
                  "%-50s %9ld %9ld %9ld %9ld %9ld %9ld %6.3f %6.3f %6.3f %6.3f %6.3f %5.2f %5.2f "
                  "%5.2f %6.1f %6.1f %4s %s\n",
                  label.c_str(), new_size, bs_size, pf_size, kt_size[0], kt_size[1], kt_size[2],
                  r(pf_size), r(kt_size[0]), r(kt_size[1]), r(kt_size[2]), r(smallest), t(0),
                  t(1), t(2),
                  rss_mb, budget_mb, adds.empty() ? "-" : adds.c_str(),
                  verdict.empty() ? "met" : verdict.c_str());
    std::fputs(line, stdout);
    std::fflush(stdout);
    rows.push_back({line, new_size});
    const std::string pair = PairOf(p.label);
    if (per_pair.empty() || per_pair.back().first != pair) per_pair.push_back({pair, Sums()});
    auto group = [](std::vector<std::pair<std::string, Sums>>& groups, const char* name) {
      for (auto& g : groups) {
        if (g.first == name) return &g.second;
      }
      return &groups.front().second;
    };
    for (Sums* sums : {&all, &per_pair.back().second, group(per_size, SizeClassOf(new_size)),
                       group(per_kind, kind)}) {
      sums->theirs += bs_size;
      sums->patch_from += pf_size;
      sums->peer_smaller += std::min(bs_size, pf_size) < smallest;
      for (int c = 0; c < kCodecs; ++c) sums->ours[c] += kt_size[c];
      sums->smallest += smallest;
      ++sums->files;
      sums->larger += kt_size[0] > bs_size;
      sums->zstd_diff += zstd_diff;
    }
  }
  auto print_sums = [](const char* name, const Sums& sums) {
    auto q = [&](double v) { return sums.theirs > 0 ? v / sums.theirs : 0; };
    std::printf("  %-38s %6d %6d %6d %12.0f %12.0f %12.0f %12.0f %12.0f %12.0f  %6.4f %6.4f %6.4f "
                "%6.4f %6.4f %6.4f %5d\n",
                name, sums.files, sums.larger, sums.peer_smaller, sums.theirs, sums.patch_from,
                sums.ours[0], sums.ours[1], sums.ours[2], sums.smallest, q(sums.patch_from),
                q(sums.ours[0]), q(sums.ours[1]), q(sums.ours[2]), q(sums.smallest),
                sums.patch_from > 0 ? sums.smallest / sums.patch_from : 0, sums.zstd_diff);
  };
  auto print_table = [&](const char* title, const std::vector<std::pair<std::string, Sums>>& groups,
                         bool with_all) {
    std::printf("\nsums %s (sizes in bytes; ratios to bsdiff, and min to zstd's patch-from):\n"
                "  %-38s %6s %6s %6s %12s %12s %12s %12s %12s %12s  %6s %6s %6s %6s %6s %6s %5s\n",
                title, "group", "files", "bz>bs", "peer<", "bsdiff", "zs-pf", "bzip2", "xz", "zstd",
                "smallest", "pf", "bzip2", "xz", "zstd", "min", "min/pf", "KZ");
    for (const auto& [name, sums] : groups) {
      if (sums.files > 0) print_sums(name.c_str(), sums);
    }
    if (with_all) print_sums("ALL", all);
  };
  print_table("per pair", per_pair, true);
  print_table("per size class of the new file", per_size, false);
  print_table("per kind of file", per_kind, false);
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.new_size > b.new_size; });
  std::printf("\nthe %d largest new files:\n", std::min<int>(top, static_cast<int>(rows.size())));
  std::fputs(header, stdout);
  for (size_t i = 0; i < rows.size() && i < static_cast<size_t>(top); ++i) {
    std::fputs(rows[i].line.c_str(), stdout);
  }
  std::printf("\nbzip2 items larger than bsdiff's patch: %d of %d files\n", all.larger, all.files);
  std::printf("files of 1 MB and more: %d\n", big_files);
  for (int c = 0; c < kCodecs; ++c) {
    std::printf("  %-5s CPU time ours/bsdiff summed %.3f, worst %.3f (%s), %d over 0.25; peak "
                "memory over the budget: %d files, worst peak/budget %.3f; whole file smaller "
                "than the patch (added instead): %d files\n",
                kCodecNames[c], big_bs_cpu > 0 ? cost[c].big_cpu / big_bs_cpu : 0,
                cost[c].worst_big, cost[c].worst_big_label.c_str(), cost[c].big_over_time,
                cost[c].over_memory, cost[c].worst_memory, cost[c].adds);
  }
  std::string cleanup = std::string("rm -rf ") + scratch;
  if (std::system(cleanup.c_str()) != 0) return 1;
  return failures == 0 ? 0 : 1;
}
