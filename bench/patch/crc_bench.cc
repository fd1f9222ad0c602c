// The source check of a patch: the CRC alone, and the two phases that take it on a large file.
//   - the CRC of a buffer in memory, MB/s: the table, the folding (carry-less multiplication) and
//     the one UpdateCrc32 takes;
//   - prepare: CheckSourceFile (the file read in pieces and checked, as the prepare phase does);
//   - execute: LoadSourceFile (the file read whole and checked again), then ApplyDiffBody of a
//     patch that changes a few bytes of every MiB, into a new file, as the execute phase does.
// The file is a generated one of 64 MiB unless a path is given (a real binary, say); it is read
// from the page cache (one unmeasured run warms it). Median of RUNS runs.
//
// Usage: crc_bench [RUNS [FILE]]   (default 9 runs, a generated file)

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "common/guards.h"
#include "common/status.h"
#include "patch/patch_format.h"

namespace {

using namespace bench;

// Bytes that look a little like a program: runs of a few repeated words and random stretches.
std::string Generate(size_t size) {
  std::mt19937_64 rng(12345);
  std::string data(size, '\0');
  for (size_t i = 0; i < size;) {
    const size_t run = std::min<size_t>(size - i, 64 + rng() % 4096);
    if (rng() % 2) {
      for (size_t k = 0; k < run; ++k) data[i + k] = static_cast<char>(rng());
    } else {
      const uint64_t word = rng();
      for (size_t k = 0; k < run; ++k) data[i + k] = static_cast<char>(word >> (8 * (k % 8)));
    }
    i += run;
  }
  return data;
}

// A patch from `source` to a target that differs in one byte of every MiB and has 16 new bytes
// after each MiB: one triple per MiB.
std::string MakePatch(const std::string& source, std::string* target) {
  constexpr size_t kStep = size_t{1} << 20;
  std::string control, diff(source.size(), '\0'), extra;
  target->clear();
  for (size_t at = 0; at < source.size(); at += kStep) {
    const size_t add = std::min(kStep, source.size() - at);
    diff[at + add / 2] = 1;
    std::string piece = source.substr(at, add);
    piece[add / 2] = static_cast<char>(piece[add / 2] + 1);
    const std::string more(16, 'x');
    *target += piece + more;
    extra += more;
    unsigned char triple[kControlTripleSize];
    WriteControlTriple({static_cast<uint32_t>(add), 16, 0}, triple);
    control.append(reinterpret_cast<const char*>(triple), sizeof triple);
  }
  const uint32_t length = static_cast<uint32_t>(source.size());
  return AssemblePatch(length, ComputeCrc32(source.data(), length),
                       static_cast<uint32_t>(target->size()), control, diff, extra);
}

// The prepare phase's check of the file to patch; milliseconds.
double Prepare(const DiffHeader& header, const std::string& source) {
  const double start = NowMs();
  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || CheckSourceFile(header, fd.get()) != STATUS_OK) Die("prepare failed");
  return NowMs() - start;
}

// The execute phase: the file to patch loaded and checked (milliseconds into `*load_ms`), then the
// patch body (already in memory, as the updater holds it) applied into a new file; milliseconds.
double Execute(const DiffHeader& header, const std::string& body, const std::string& source,
               const std::string& out_path, double* load_ms) {
  const double start = NowMs();
  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) Die("can't open " + source);
  unsigned char* loaded = nullptr;
  int status = LoadSourceFile(header, fd.get(), &loaded);
  MallocBuffer<unsigned char> owned(loaded);
  if (status != STATUS_OK) Die("LoadSourceFile failed");
  *load_ms = NowMs() - start;
  // ApplyDiffBody sums the diff block in place: it gets a copy, not timed.
  MallocBuffer<unsigned char> copy(static_cast<unsigned char*>(std::malloc(body.size() + 1)));
  std::memcpy(copy.get(), body.data(), body.size());
  const double copied = NowMs();
  UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) Die("can't create " + out_path);
  status = ApplyDiffBody(header, copy.get(), owned.get(), out.get());
  if (out.reset() != 0 || status != STATUS_OK) Die("ApplyDiffBody failed");
  return *load_ms + (NowMs() - copied);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 9);
  char tmpl[] = "/tmp/crc_bench.XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp failed");
  const std::string tmp = tmpl;

  std::string source_path = argc > 2 ? argv[2] : "";
  std::string data;
  if (source_path.empty()) {
    data = Generate(size_t{64} << 20);
    source_path = tmp + "/source";
    WriteAll(source_path, data);
  } else {
    data = ReadAll(source_path);
  }
  const double mb = data.size() / 1e6;

  // The CRC alone, on the bytes in memory: each way, and the one UpdateCrc32 takes.
  struct Way {
    const char* name;
    uint32_t (*update)(uint32_t, const void*, size_t);
    double ms;
  };
  Way ways[] = {{"table", UpdateCrc32Table, 0},
                {Crc32FoldingAvailable() ? "folding" : "folding (not here: the table)",
                 UpdateCrc32Folding, 0},
                {"UpdateCrc32", UpdateCrc32, 0}};
  const uint32_t expected = UpdateCrc32Table(0, data.data(), data.size());
  for (Way& way : ways) {
    std::vector<double> ms;
    for (int i = 0; i <= runs; ++i) {
      const double start = NowMs();
      const uint32_t crc = way.update(0, data.data(), data.size());
      if (i > 0) ms.push_back(NowMs() - start);
      if (crc != expected) Die(std::string("the CRC differs: ") + way.name);
    }
    way.ms = Median(ms);
  }

  // The two phases on the file.
  std::string target;
  const std::string patch = MakePatch(data, &target);
  DiffHeader header;
  if (ParseDiffHeader(reinterpret_cast<const unsigned char*>(patch.data()), &header) !=
      STATUS_OK) {
    Die("bad patch");
  }
  const std::string body = patch.substr(kDiffHeaderSize);
  const std::string out_path = tmp + "/target";
  std::vector<double> prepare_ms, load_ms, execute_ms, total_ms;
  for (int i = 0; i <= runs; ++i) {  // run 0 warms the page cache and is not counted
    const double p = Prepare(header, source_path);
    double load = 0;
    const double e = Execute(header, body, source_path, out_path, &load);
    if (i == 0) continue;
    prepare_ms.push_back(p);
    load_ms.push_back(load);
    execute_ms.push_back(e);
    total_ms.push_back(p + e);
  }
  if (ReadAll(out_path) != target) Die("the patched file differs from the target");

  std::printf("file: %s, %.1f MB; median of %d runs\n",
              argc > 2 ? source_path.c_str() : "generated", mb, runs);
  for (const Way& way : ways) {
    const std::string label = std::string("CRC alone, ") + way.name;
    std::printf("%-33s %9.2f ms %8.0f MB/s\n", label.c_str(), way.ms, mb / way.ms * 1e3);
  }
  std::printf("%-33s %9.2f ms\n", "prepare (CheckSourceFile)", Median(prepare_ms));
  std::printf("%-33s %9.2f ms  (LoadSourceFile %.2f ms of it)\n", "execute", Median(execute_ms),
              Median(load_ms));
  std::printf("%-33s %9.2f ms\n", "prepare + execute", Median(total_ms));
  if (argc <= 2) ::unlink(source_path.c_str());
  ::unlink(out_path.c_str());
  ::rmdir(tmp.c_str());
  return 0;
}
