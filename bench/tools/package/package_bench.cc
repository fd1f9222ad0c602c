// For each real release pair (scripts/fetch-release-pairs.sh; with --bench also its larger pairs)
// and each codec (bzip2, xz, zstd, smallest): the time of `tov package --codec` (with its proof)
// and the size of the package, then the updater applying the package to a copy of the old tree,
// against the floor for the same work: decoding every item with its codec's program (`bzip2 -dc`,
// `xz -dc`, `zstd -dc`), one plain copy of the new version of each file the update writes (one
// `cp --parents` for all of them, into a directory beside the installation), and the `sync` that
// makes them durable, as the
// updater's own durability rules do once per update. "ratio" is the update's time over that
// floor, "vs cp+sync" over the copies and the sync alone. Whole processes, wall time, best of
// --reps runs, all in one run. --only NAME,... keeps those pairs, --codecs C,... those codecs.
// "peak" is the updater's largest resident set (through GNU time), against its bound: twice the
// largest file that the update patches or writes, plus 32 MiB; "user" and "sys" are its processor
// times in the run of the best wall time.
// With --reference UPDATER, a second updater binary (for example
// one built from an earlier commit) applies each package too, to an identical copy, and its wall,
// user and sys times, peak and ratio to the floor are given beside. --package-reps N makes each
// package N times (default: --reps) while the applying and the floor are still taken --reps
// times: the applying can then be measured often without making large packages again.
// --updater UPDATER applies with that binary instead of the one built beside the benchmark (a copy
// of it, say, so that the build can go on while the benchmark runs). "syncs" is the number of
// sync calls (fsync, fdatasync, syncfs, sync) of the updater's run with the best wall time, as
// strace counts them in one more run of each updater.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/item_format.h"
#include "archive/tov_archive.h"

namespace {

// Runs a shell command; returns its wall time in seconds, or a negative number on failure.
double Time(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(command.c_str());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return rc == 0 ? seconds : -1.0;
}

// A process's run as GNU time reports it: wall, user and system seconds, peak resident KiB.
struct Run {
  double wall = 1e9, user = 0, sys = 0;
  long peak_kib = 0;
};

std::string Output(const std::string& command);

// Runs `command` (a program and its arguments, quoted) in `dir` under GNU time. False on failure.
bool TimeProcess(const std::string& dir, const std::string& command, const std::string& report,
                 Run* run) {
  const std::string line = "cd " + dir + " && /usr/bin/time -f '%e %U %S %M' -o " + report + " " +
                           command;
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(line.c_str());
  run->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::istringstream fields(Output("tail -n 1 " + report));
  double elapsed;
  fields >> elapsed >> run->user >> run->sys >> run->peak_kib;
  return rc == 0;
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

// Writes the stored bytes of every item, stream after stream, to `prefix`.CODEC, one file per
// codec. Returns false when the archive cannot be read.
bool ConcatenateItems(const std::string& archive_path, const std::string& prefix) {
  TovArchive* archive = archive_open(archive_path.c_str());
  if (!archive) return false;
  struct Ctx {
    std::ofstream out[kItemCodecCount];
  } ctx;
  for (int c = 0; c < kItemCodecCount; ++c) {
    ctx.out[c].open(prefix + "." + ItemCodecName(static_cast<ItemCodec>(c)), std::ios::binary);
  }
  int rc = archive_for_each_item(
      archive,
      [](TovArchive* a, const TovItem* item, void* user) {
        auto* c = static_cast<Ctx*>(user);
        std::vector<char> buf(1 << 16);
        std::ofstream* out = nullptr;
        for (int32_t off = 0;;) {
          int32_t n = archive_read_item(a, item, off, buf.data(), static_cast<int32_t>(buf.size()));
          if (n < 0) return 1;
          if (n == 0) return 0;
          if (out == nullptr) {
            ItemCodec codec;
            if (!IdentifyItemCodec(buf.data(), static_cast<size_t>(n), &codec)) return 1;
            out = &c->out[static_cast<int>(codec)];
          }
          out->write(buf.data(), n);
          off += n;
        }
      },
      &ctx);
  archive_close(archive);
  bool good = rc == 0;
  for (auto& out : ctx.out) good = good && out.good();
  return good;
}

// The size of the largest of the files that `list_file` names (one path a line, relative to
// `dir`), or 0.
long long LargestListed(const std::string& dir, const std::string& list_file) {
  std::ifstream list(list_file);
  long long largest = 0;
  for (std::string path; std::getline(list, path);) {
    struct stat st;
    if (stat((dir + "/" + path).c_str(), &st) == 0) largest = std::max<long long>(largest, st.st_size);
  }
  return largest;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3, package_reps = -1;
  bool bench_pairs = false;
  std::string reference, only, updater = UPDATER;
  std::vector<std::string> codecs = {"bzip2", "xz", "zstd", "smallest"};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bench") == 0) bench_pairs = true;
    if (i + 1 >= argc) continue;
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--package-reps") == 0) package_reps = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--reference") == 0) reference = argv[i + 1];
    if (std::strcmp(argv[i], "--updater") == 0) updater = argv[i + 1];
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--codecs") == 0) {
      codecs.clear();
      std::istringstream list(argv[i + 1]);
      for (std::string c; std::getline(list, c, ',');) codecs.push_back(c);
    }
  }
  if (package_reps < 1) package_reps = reps;
  const std::string cache = Output("bash " + Quote(FETCH_SCRIPT) + " --dir");
  if (std::system(("bash " + Quote(FETCH_SCRIPT) + (bench_pairs ? " --bench" : "")).c_str()) !=
      0) {
    std::fprintf(stderr, "package_bench: fetching the release pairs failed\n");
    return 1;
  }
  char tmpl[] = "/tmp/package-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string work = tmpl;

  // name, old directory, new directory
  std::vector<std::vector<std::string>> pairs;
  {
    std::istringstream rows(Output("bash " + Quote(FETCH_SCRIPT) + " --list"));
    for (std::string line; std::getline(rows, line);) {
      std::istringstream row(line);
      std::string name, old_v, new_v;
      row >> name >> old_v >> new_v;
      pairs.push_back({name, cache + "/" + name + "/" + old_v, cache + "/" + name + "/" + new_v});
    }
  }
  if (bench_pairs) {
    std::istringstream rows(Output("bash " + Quote(FETCH_SCRIPT) + " --bench-list"));
    for (std::string line; std::getline(rows, line);) {
      std::istringstream row(line);
      std::string old_name, old_v, new_name, new_v;
      row >> old_name >> old_v >> new_name >> new_v;
      pairs.push_back({old_name == new_name ? old_name : old_name + "-" + new_name,
                       cache + "/" + old_name + "/" + old_v, cache + "/" + new_name + "/" + new_v});
    }
  }

  std::printf("%-26s %-8s %6s %8s %11s %9s %8s %7s %7s %7s %8s %6s %10s %9s %9s %7s %7s %6s%s\n",
              "pair", "codec", "files", "package", "bytes", "updater", "decode", "cp", "sync",
              "floor", "ratio", "", "vs cp+sync", "peak MiB", "bound", "user", "sys", "syncs",
              reference.empty()
                  ? ""
                  : "  reference  ref/updater ref user  ref sys ref peak ref ratio ref syncs");
  for (const auto& pair : pairs) {
    const std::string &name = pair[0], &old_dir = pair[1], &new_dir = pair[2];
    if (!only.empty()) {  // a comma-separated list of names
      bool listed = false;
      std::istringstream names(only);
      for (std::string n; std::getline(names, n, ',');) listed = listed || name == n;
      if (!listed) continue;
    }
    for (const std::string& codec : codecs) {
      const std::string out = work + "/" + name + "-" + codec;
      double package = 1e9, decode = 1e9, cp = 1e9, sync = 1e9;
      Run apply, ref;
      const std::string install = Quote(out + "/install");
      const std::string update = Quote(out + "/update");
      const std::string list = out + "/written";
      // A run of `updater` on a fresh copy of the old tree, kept in `best` when it is the fastest.
      auto apply_once = [&](const std::string& updater, Run* best) {
        std::system(("rm -rf " + install + " && cp -a " + Quote(old_dir) + " " + install +
                     " && sync")
                        .c_str());
        Run run;
        if (!TimeProcess(install, updater + " " + update + " 0", Quote(out + "/time"), &run)) {
          std::fprintf(stderr, "%s failed on %s (%s)\n", updater.c_str(), name.c_str(),
                       codec.c_str());
          std::exit(1);
        }
        const long peak = std::max(best->peak_kib, run.peak_kib);
        if (run.wall < best->wall) *best = run;
        best->peak_kib = peak;
      };
      // The sync calls of one more run of `updater`, as strace sees them; -1 without strace.
      auto count_syncs = [&](const std::string& updater_binary) -> long {
        if (access("/usr/bin/strace", X_OK) != 0) return -1;
        std::system(("rm -rf " + install + " && cp -a " + Quote(old_dir) + " " + install +
                     " && sync")
                        .c_str());
        const std::string trace = Quote(out + "/syncs");
        if (std::system(("cd " + install + " && /usr/bin/strace -f -qq -o " + trace +
                         " -e trace=fsync,fdatasync,syncfs,sync " + updater_binary + " " + update +
                         " 0")
                            .c_str()) != 0) {
          return -1;
        }
        return std::atol(Output("grep -cv 'resumed>' " + trace).c_str());
      };
      for (int r = 0; r < std::max(reps, package_reps); ++r) {
        if (r < package_reps) {
          std::system(("rm -rf " + Quote(out)).c_str());
          double t = Time(std::string(TOV) + " package --codec " + codec + " " + Quote(old_dir) +
                          " " + Quote(new_dir) + " " + update);
          if (t < 0) {
            std::fprintf(stderr, "tov package --codec %s failed for %s\n", codec.c_str(),
                         name.c_str());
            return 1;
          }
          package = std::min(package, t);

          // The manifest's paths: the files the update writes (add, patch) are copied for the
          // floor.
          std::system((std::string(TOV) + " extract -C " + Quote(out + "/m") + " " +
                       Quote(out + "/update/update.tov") + " update.manifest >/dev/null")
                          .c_str());
          std::system(("grep -E '^(add|patch)' " + Quote(out + "/m/update.manifest") +
                       " | awk -F'\"' '{print $(NF-1)}' > " + Quote(list))
                          .c_str());
          std::system(("grep -E '^patch' " + Quote(out + "/m/update.manifest") +
                       " | awk -F'\"' '{print $(NF-1)}' > " + Quote(out + "/patched"))
                          .c_str());
          ConcatenateItems(out + "/update/update.tov", out + "/items");
        }
        if (r >= reps) continue;

        apply_once(Quote(updater), &apply);
        if (!reference.empty()) apply_once(Quote(reference), &ref);

        std::string decoders = "true";
        for (const char* c : {"bzip2", "xz", "zstd"}) {
          const std::string items = out + "/items." + c;
          struct stat st;
          if (stat(items.c_str(), &st) != 0 || st.st_size == 0) continue;
          decoders += std::string(" && ") +
                      (c == std::string("bzip2") ? "bzip2 -dc "
                       : c == std::string("xz")  ? "xz -T1 -dc "
                                                 : "zstd -q -dc ") +
                      Quote(items) + " > /dev/null";
        }
        decode = std::min(decode, Time(decoders));
        // One copy of the new version of each file the update writes, each into a file of its
        // own, then the sync that makes them durable.
        std::system(("rm -rf " + Quote(out + "/copies") + " && mkdir -p " +
                     Quote(out + "/copies") + " && sync").c_str());
        cp = std::min(cp, Time("cd " + Quote(new_dir) + " && xargs -r -d '\\n' cp --parents -t " +
                               Quote(out + "/copies") + " < " + Quote(list)));
        sync = std::min(sync, Time("sync"));
      }
      const long syncs = count_syncs(Quote(updater));
      const long ref_syncs = reference.empty() ? 0 : count_syncs(Quote(reference));
      std::string files = Output("wc -l < " + Quote(out + "/written"));
      struct stat st;
      const long long bytes =
          stat((out + "/update/update.tov").c_str(), &st) == 0 ? st.st_size : -1;
      const double floor = decode + cp + sync;
      // The largest file written, or patched from its old version.
      const long long largest = std::max(LargestListed(new_dir, out + "/written"),
                                         LargestListed(old_dir, out + "/patched"));
      const double bound_mib = 2.0 * largest / (1 << 20) + 32;
      std::printf("%-26s %-8s %6s %7.2fs %11lld %8.3fs %7.3fs %6.3fs %6.3fs %6.3fs %8.2f %6s %10.2f",
                  name.c_str(), codec.c_str(), files.c_str(), package, bytes, apply.wall, decode,
                  cp, sync, floor, apply.wall / floor, "", apply.wall / (cp + sync));
      std::printf(" %9.1f %9.1f %6.3fs %6.3fs %6ld", apply.peak_kib / 1024.0, bound_mib,
                  apply.user, apply.sys, syncs);
      if (!reference.empty()) {
        std::printf(" %9.3fs %12.2f %7.3fs %7.3fs %8.1f %9.2f %9ld", ref.wall,
                    ref.wall / apply.wall, ref.user, ref.sys, ref.peak_kib / 1024.0,
                    ref.wall / floor, ref_syncs);
      }
      std::printf("\n");
      std::fflush(stdout);
      std::system(("rm -rf " + Quote(out)).c_str());
    }
  }
  std::system(("rm -rf " + Quote(work)).c_str());
  return 0;
}
