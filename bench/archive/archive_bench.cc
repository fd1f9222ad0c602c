// Extraction speed of UpdateArchive::Extract against the bzip2 program on the same stream.
//
// Builds tens of MB of real data (a tar of the system's shared libraries, cut to size),
// compresses it once with `bzip2 -9`, stores the stream as one item of a TOV archive, then
// alternates: extract the item with UpdateArchive::Extract, and run `bzip2 -dc` on the same
// stream into a file. Both outputs are checked against the data. Prints wall and CPU times and
// the ratios Extract / bzip2 (below 1: extraction is faster). On a shared machine the CPU time
// (user + system) is the steadier figure.
//
//   archive_bench [--size-mb N] [--reps N] [--keep]
#include <fcntl.h>
#include <sys/resource.h>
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

#include "archive/tov_writer.h"
#include "archive/update_archive.h"
#include "common/status.h"

namespace {

using Clock = std::chrono::steady_clock;

// A file that can't be opened gives an empty string rather than an error, so a missing output
// shows up later as a mismatch with the data.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Shell(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc != 0) std::fprintf(stderr, "archive_bench: command failed (%d): %s\n", rc, command.c_str());
  return rc == 0;
}

// Starts out as a failure: the timing functions fill it in only after their work has succeeded,
// and main tests `wall` alone.
struct Timing {
  double wall = -1;  // seconds; negative on failure
  double cpu = -1;   // user + system seconds
};

double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

// CPU time the whole process has used since it started, so a caller takes the difference of two
// readings.
double SelfCpu() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

// Runs `bzip2 -dc input > output` without a shell in between.
Timing TimeBzip2(const std::string& input, const std::string& output) {
  Timing t;
  // Started before the fork, so creating the process and loading the program count towards bzip2's
  // wall time.
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // `_exit` ends the child without flushing the stdio buffers it copied from the parent, which
    // would print pending text twice. The nonzero codes reach the parent as a failed run.
    if (fd == -1 || dup2(fd, 1) == -1) _exit(126);
    execl("/usr/bin/bzip2", "bzip2", "-dc", input.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage ru;
  // wait4 reports the usage of this one child, so the CPU time needs no subtraction of earlier
  // rounds.
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return t;
  }
  t.wall = std::chrono::duration<double>(Clock::now() - start).count();
  t.cpu = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
  return t;
}

// Opening and closing the archive are part of the measured time, as process start and exit are for
// bzip2.
Timing TimeExtract(const std::string& archive, const std::string& output) {
  Timing t;
  double cpu_start = SelfCpu();
  auto start = Clock::now();
  UpdateArchive holder;
  if (holder.Open(archive.c_str()) != STATUS_OK) return t;
  int status = holder.Extract("data", output.c_str());
  // Comes before the status check, so the archive is closed after a failed extraction too.
  holder.Close();
  if (status != STATUS_OK) {
    std::fprintf(stderr, "archive_bench: extract failed: %s\n", StatusName(status));
    return t;
  }
  t.wall = std::chrono::duration<double>(Clock::now() - start).count();
  t.cpu = SelfCpu() - cpu_start;
  return t;
}

// Takes a copy because sorting reorders it. An even count averages the middle two: 4, 1, 3, 2
// gives (2 + 3) / 2 = 2.5. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  long size_mb = 48;
  int reps = 5;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    // An option that needs a value but comes last fails the `i + 1 < argc` test and ends in the
    // usage message.
    if (std::strcmp(argv[i], "--size-mb") == 0 && i + 1 < argc) {
      size_mb = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: archive_bench [--size-mb N] [--reps N] [--keep]\n");
      return 2;
    }
  }
  // Also catches text that isn't a number, which atol and atoi turn into 0.
  if (size_mb <= 0 || size_mb > 1024 || reps <= 0) {
    std::fprintf(stderr, "archive_bench: --size-mb must be 1..1024 and --reps positive\n");
    return 2;
  }

  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/archive-bench-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    std::perror("archive_bench: mkdtemp");
    return 1;
  }
  const std::string dir = buf.data();
  const std::string raw = dir + "/data.raw", bz = dir + "/data.bz2", tov = dir + "/update.tov";
  const std::string out_extract = dir + "/out.extract", out_bzip2 = dir + "/out.bzip2";

  std::printf("preparing %ld MB of shared libraries, compressed with bzip2 -9 ...\n", size_mb);
  std::fflush(stdout);
  // The pipeline's status is that of `head`, so tar being cut off once enough bytes are through is
  // no failure. 48 MB becomes 48 << 20 = 50331648 bytes; fewer libraries than that give a smaller
  // file.
  if (!Shell("cd /usr/lib/" UPDATER_MULTIARCH " && tar -cf - *.so* 2>/dev/null | head -c " +
             std::to_string(size_mb << 20) + " > '" + raw + "'") ||
      !Shell("bzip2 -9 -c '" + raw + "' > '" + bz + "'")) {
    return 1;
  }
  const std::string data = ReadAll(raw);
  const std::string stream = ReadAll(bz);
  {
    TovWriter writer;
    if (writer.Open(tov.c_str()) != STATUS_OK ||
        writer.AddItem("data", stream.data(), stream.size(), 0644) != STATUS_OK ||
        writer.Finish() != STATUS_OK) {
      std::fprintf(stderr, "archive_bench: cannot write %s\n", tov.c_str());
      return 1;
    }
  }
  std::printf("data %.1f MB, bzip2 stream %.1f MB, %d rounds\n", data.size() / 1048576.0,
              stream.size() / 1048576.0, reps);

  std::vector<double> extract_wall, bzip2_wall, extract_cpu, bzip2_cpu;
  // Running the two back to back in each round lets a slow spell of the machine touch both.
  for (int r = 0; r < reps; ++r) {
    Timing e = TimeExtract(tov, out_extract);
    Timing b = TimeBzip2(bz, out_bzip2);
    if (e.wall < 0 || b.wall < 0) {
      std::fprintf(stderr, "archive_bench: round %d failed\n", r + 1);
      return 1;
    }
    // Done after both timings, so reading and comparing the files costs neither side.
    if (ReadAll(out_extract) != data || ReadAll(out_bzip2) != data) {
      std::fprintf(stderr, "archive_bench: output differs from the data\n");
      return 1;
    }
    extract_wall.push_back(e.wall);
    bzip2_wall.push_back(b.wall);
    extract_cpu.push_back(e.cpu);
    bzip2_cpu.push_back(b.cpu);
    std::printf("round %d: wall Extract %.3f s, bzip2 -dc %.3f s (ratio %.3f); "
                "cpu Extract %.3f s, bzip2 -dc %.3f s (ratio %.3f)\n",
                r + 1, e.wall, b.wall, e.wall / b.wall, e.cpu, b.cpu, e.cpu / b.cpu);
    std::fflush(stdout);
  }

  // Needs at least one element, which the check that `reps` is positive ensures.
  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  const double mib = data.size() / 1048576.0;
  std::printf("\n%-18s %12s %12s %8s\n", "", "Extract", "bzip2 -dc", "ratio");
  const struct {
    const char* label;
    double extract, bzip2;
  } rows[] = {
      {"wall, median", Median(extract_wall), Median(bzip2_wall)},
      {"wall, best", best(extract_wall), best(bzip2_wall)},
      {"cpu, median", Median(extract_cpu), Median(bzip2_cpu)},
      {"cpu, best", best(extract_cpu), best(bzip2_cpu)},
  };
  for (const auto& row : rows) {
    // Speeds count uncompressed bytes: 48 MB in 0.5 s is 96 MB/s. The ratio divides the two
    // summary figures; it isn't a median of the rounds' ratios.
    std::printf("%-18s %10.3f s %10.3f s %8.3f   (%.1f vs %.1f MB/s)\n", row.label, row.extract,
                row.bzip2, row.extract / row.bzip2, mib / row.extract, mib / row.bzip2);
  }

  if (keep) {
    std::printf("files kept in %s\n", dir.c_str());
  } else {
    // The files go first because rmdir removes only an empty directory.
    for (const std::string& p : {raw, bz, tov, out_extract, out_bzip2}) std::remove(p.c_str());
    rmdir(dir.c_str());
  }
  return 0;
}
