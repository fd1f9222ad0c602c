// Corruption sweeps through the real updater binary: a small valid package ("remove", "add" over
// an existing file, "patch") with every bit of its archive flipped in turn, and cut at every
// length. Each run must end on its own with a line in "update.status", and leave the installation
// either exactly as it was or exactly as the intact package would, with no backup left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "archive/tov_format.h"
#include "robustness_support.h"
#include "test_support.h"
#include "tools/common/parallel_for.h"

namespace {

using namespace testing_support;
using namespace robustness;

const char kOldP[] = "patch me: version 1\n";
const char kNewP[] = "patch me: version 2, a little longer\n";

// The package, the installation before it and the installation it is meant to give.
struct SweepPackage {
  std::string archive;
  Snapshot before, after;
  // Bytes of the archive that hold the flags of the "add" item: a flip there may change only the
  // added file's permission bits, which the package does not protect.
  size_t add_flags_begin = 0, add_flags_end = 0;
  // Where the index starts; the items' stored bytes lie between the header and here.
  size_t index_begin = 0;
};

// Finds the flags field of the item `name` in an archive written by the TOV writer.
void LocateFlags(const std::string& archive, const std::string& name, size_t* begin, size_t* end) {
  auto bytes = reinterpret_cast<const unsigned char*>(archive.data());
  size_t pos = LoadBe32(bytes + 4);
  const size_t entries_end = pos + 4 + LoadBe32(bytes + pos);
  pos += 4;
  while (pos < entries_end) {
    size_t name_at = pos + kTovEntryFixedSize;
    size_t name_end = archive.find('\0', name_at);
    if (archive.compare(name_at, name_end - name_at, name) == 0) {
      *begin = pos + 8;
      *end = pos + 12;
      return;
    }
    pos = name_end + 1;
  }
  ADD_FAILURE() << "no item " << name << " in the archive";
}

const SweepPackage& Package() {
  static const SweepPackage package = [] {
    SweepPackage p;
    p.before = {{"a", {"old a\n", 0644}},
                {"r", {"to be removed\n", 0644}},
                {"bin/p", {kOldP, 0755}},
                {"keep", {"not named by the manifest\n", 0600}}};
    p.after = p.before;
    p.after.erase("r");
    p.after["a"] = {"new a, version 2\n", 0640};
    p.after["bin/p"] = {kNewP, 0755};

    TempDir dir;
    WritePackage(dir.path(), "remove \"r\"\nadd \"a\"\npatch \"p.diff\" \"bin/p\"\n",
                 {{"a", p.after["a"].content, 0640}, {"p.diff", PatchBetween(kOldP, kNewP)}});
    p.archive = ReadFile(dir / "update.tov");
    LocateFlags(p.archive, "a", &p.add_flags_begin, &p.add_flags_end);
    p.index_begin = LoadBe32(reinterpret_cast<const unsigned char*>(p.archive.data()) + 4);
    return p;
  }();
  return package;
}

// One scratch update directory and installation per worker thread.
struct Workspace {
  TempDir root;
  std::string update() const { return root / "update"; }
  std::string install() const { return root / "install"; }
};

// Runs the updater over `archive` in a fresh copy of the installation. Returns what is wrong
// with the run, or "" when it is fine; `status` receives the "update.status" line.
std::string RunCase(const Workspace& ws, const std::string& archive, bool flags_touched,
                    std::string* status) {
  const SweepPackage& p = Package();
  RemoveTree(ws.update());
  RemoveTree(ws.install());
  mkdir(ws.update().c_str(), 0755);
  mkdir(ws.install().c_str(), 0755);
  WriteTree(ws.install(), p.before);
  WriteFile(ws.update() + "/update.tov", archive);

  RunOptions options;
  options.cwd = ws.install();
  options.timeout_seconds = 30;
  RunResult r = RunProgram({UpdaterBinary(), ws.update(), "0"}, options);
  if (r.timed_out) return "hung (killed after 30 s)";
  if (r.signal != 0) return "died of signal " + std::to_string(r.signal);
  if (r.exit_code != 0) return "exit code " + std::to_string(r.exit_code) + ": " + r.err;

  *status = ReadFile(ws.update() + "/update.status");
  static const std::regex kStatus("succeeded\n|failed: [145678]\n");
  if (!std::regex_match(*status, kStatus)) return "status file holds \"" + *status + "\"";

  Snapshot now = TakeSnapshot(ws.install());
  std::string diff = *status == "succeeded\n"
                         ? DescribeDifference(p.after, now, flags_touched ? "a" : "")
                         : DescribeDifference(p.before, now);
  if (!diff.empty()) return *status + diff;
  for (const std::string& f : ListTree(ws.update())) {
    if (f != "update.tov" && f != "update.manifest" && f != "update.log" && f != "update.status")
      return "left in the update directory: " + f;
  }
  return "";
}

// Runs `count` corrupted archives, made by `corrupt`, side by side; reports every bad run and
// prints how the runs ended.
void Sweep(const char* what, size_t count,
           const std::function<std::string(size_t, bool*)>& corrupt) {
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<Workspace> spaces(workers);
  std::mutex mu;
  std::map<std::string, size_t> outcomes;
  std::vector<std::string> failures;
  tools::ParallelFor(count, workers, [&](size_t i, unsigned w) {
    bool flags_touched = false;
    std::string archive = corrupt(i, &flags_touched);
    std::string status;
    std::string problem = RunCase(spaces[w], archive, flags_touched, &status);
    std::lock_guard<std::mutex> lock(mu);
    ++outcomes[problem.empty() ? status.substr(0, status.size() - 1) : "BAD"];
    if (!problem.empty()) failures.push_back("case " + std::to_string(i) + ": " + problem);
  });

  std::string summary;
  for (const auto& [outcome, n] : outcomes) summary += "  " + outcome + ": " + std::to_string(n);
  std::printf("[ robustness ] %s: %zu cases over a %zu-byte archive;%s\n", what, count,
              Package().archive.size(), summary.c_str());
  std::sort(failures.begin(), failures.end());
  EXPECT_TRUE(failures.empty()) << failures.size() << " bad runs, the first ones:\n"
                                << [&] {
                                     std::string s;
                                     for (size_t i = 0; i < failures.size() && i < 20; ++i)
                                       s += failures[i] + "\n";
                                     return s;
                                   }();
}

TEST(CorruptionSweepTest, IntactPackageGivesTheIntendedInstallation) {
  Workspace ws;
  std::string status;
  EXPECT_EQ(RunCase(ws, Package().archive, false, &status), "");
  EXPECT_EQ(status, "succeeded\n");
  EXPECT_EQ(DescribeDifference(Package().after, TakeSnapshot(ws.install())), "");
}

// Every bit of the header and the index is flipped in turn. The items' bytes, bzip2 streams that
// the decompressor checks on its own, get two flips each, at bit positions that move from byte to
// byte so that every position is met.
TEST(CorruptionSweepTest, EveryByteFlipped) {
  const SweepPackage& p = Package();
  struct Flip {
    size_t byte;
    int bit;
  };
  std::vector<Flip> flips;
  for (size_t byte = 0; byte < p.archive.size(); ++byte) {
    if (byte < kTovHeaderSize || byte >= p.index_begin) {
      for (int bit = 0; bit < 8; ++bit) flips.push_back({byte, bit});
    } else {
      flips.push_back({byte, static_cast<int>(byte % 8)});
      flips.push_back({byte, static_cast<int>((byte + 4) % 8)});
    }
  }
  Sweep("bit flips", flips.size(), [&](size_t i, bool* flags_touched) {
    const Flip& f = flips[i];
    std::string corrupted = p.archive;
    corrupted[f.byte] = static_cast<char>(corrupted[f.byte] ^ (1 << f.bit));
    *flags_touched = f.byte >= p.add_flags_begin && f.byte < p.add_flags_end;
    return corrupted;
  });
}

TEST(CorruptionSweepTest, EveryLengthCut) {
  const std::string& archive = Package().archive;
  Sweep("cuts", archive.size(), [&](size_t length, bool*) { return archive.substr(0, length); });
}

}  // namespace
