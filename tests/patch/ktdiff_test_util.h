// Small helpers for the patch tests: hand-made KTDIFF10 patches, and applying a patch to real files
// the way the patch action does (ReadDiffHeader, LoadSourceFile, then ApplyDiff into a new file).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/guards.h"
#include "common/status.h"
#include "patch/patch_format.h"
#include "test_support.h"

namespace ktdiff_test {

// The control block bytes of `triples`.
inline std::string Triples(std::initializer_list<ControlTriple> triples) {
  std::string out;
  for (const ControlTriple& t : triples) {
    unsigned char bytes[kControlTripleSize];
    WriteControlTriple(t, bytes);
    out.append(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  }
  return out;
}

// A well-formed patch for `source` with the given blocks.
inline std::string BuildPatch(const std::string& source, const std::string& control,
                              const std::string& diff, const std::string& extra,
                              uint32_t target_length = 0) {
  const uint32_t length = static_cast<uint32_t>(source.size());
  return AssemblePatch(length, ComputeCrc32(source.data(), length), target_length, control, diff,
                       extra);
}

// A KTDIFX10 patch from `source` to `target`, both rewritten as `code` says: one triple whose diff
// bytes turn the rewritten source's first bytes into the rewritten target's, the rest of the
// target copied from the extra block. With kX86MappedSource, the source is rewritten through
// `map`, which the patch carries (code.map_length must be its length).
inline std::string ExecutablePatch(const std::string& source, const std::string& target,
                                   const PatchCode& code,
                                   const std::vector<X86AddressShift>& map = {}) {
  std::string s = source, t = target;
  if (code.fields & kX86MappedSource) {
    EncodeX86CodeMapped(reinterpret_cast<unsigned char*>(&s[0]), code.source, code.fields,
                        {map.data(), map.size()});
    MapX86Tables(reinterpret_cast<unsigned char*>(&s[0]), s.size(), {map.data(), map.size()});
  } else {
    EncodeX86Code(reinterpret_cast<unsigned char*>(&s[0]), code.source, code.fields);
  }
  EncodeX86Code(reinterpret_cast<unsigned char*>(&t[0]), code.target, code.fields);
  const size_t add = s.size() < t.size() ? s.size() : t.size();
  std::string diff(add, '\0');
  for (size_t i = 0; i < add; ++i) diff[i] = static_cast<char>(t[i] - s[i]);
  const std::string plain =
      BuildPatch(source,
                 Triples({{static_cast<uint32_t>(add), static_cast<uint32_t>(t.size() - add), 0}}),
                 diff, t.substr(add), static_cast<uint32_t>(t.size()));
  DiffHeader header;
  EXPECT_EQ(ParseDiffHeader(reinterpret_cast<const unsigned char*>(plain.data()), &header),
            STATUS_OK);
  std::string prefix(PatchPrefixSize(code), '\0');
  WriteExecutablePrefix(header, code, reinterpret_cast<unsigned char*>(&prefix[0]));
  if (code.fields & kX86MappedSource) {
    WriteAddressMap(map, reinterpret_cast<unsigned char*>(&prefix[PatchFixedPrefixSize(code)]));
  }
  return prefix + plain.substr(kDiffHeaderSize);
}

// The compact form (KTDIFC) of the KTDIFF10 patch `plain`: the same blocks, the numbers as
// varints, and as target length that of its diff and extra blocks (which the compact header
// implies). The seeks stay as they are.
inline std::string CompactForm(const std::string& plain) {
  DiffHeader header;
  EXPECT_EQ(ParseDiffHeader(reinterpret_cast<const unsigned char*>(plain.data()), &header),
            STATUS_OK);
  std::string control;
  for (uint32_t at = 0; at < header.control_length; at += kControlTripleSize) {
    const unsigned char* t = reinterpret_cast<const unsigned char*>(plain.data()) +
                             kDiffHeaderSize + at;
    unsigned char bytes[kMaxCompactTripleSize];
    unsigned char* end = PutVarint(LoadBe32(t), bytes);
    end = PutVarint(LoadBe32(t + 4), end);
    end = PutVarint(static_cast<uint32_t>(
                        ZigzagEncode(static_cast<int32_t>(LoadBe32(t + 8)))),
                    end);
    control.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(end - bytes));
  }
  header.target_length = header.diff_length + header.extra_length;
  header.control_length = static_cast<uint32_t>(control.size());
  unsigned char prefix[kMaxCompactPrefix];
  const size_t length = WriteCompactPrefix(header, prefix);
  return std::string(reinterpret_cast<const char*>(prefix), length) + control +
         plain.substr(kDiffHeaderSize + LoadBe32(reinterpret_cast<const unsigned char*>(
                                            plain.data()) + 20));
}

// Bytes that look like x86-64 code to the rewrite: runs of calls and RIP-relative loads, whose
// targets stay put while the code moves by `shift`, between random bytes.
inline std::string CodeLike(size_t size, uint32_t shift, uint32_t seed) {
  std::string out;
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&state]() {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  while (out.size() + 16 < size) {
    const uint32_t here = static_cast<uint32_t>(out.size()) + shift;
    const uint32_t target = (next() % 64) * 0x100;
    switch (next() % 3) {
      case 0: {
        out += '\xE8';
        const uint32_t rel = target - (here + 5);
        for (int k = 0; k < 4; ++k) out += static_cast<char>(rel >> (8 * k));
        break;
      }
      case 1: {
        out += "\x48\x8B\x05";
        const uint32_t rel = target + 0x10000 - (here + 7);
        for (int k = 0; k < 4; ++k) out += static_cast<char>(rel >> (8 * k));
        break;
      }
      default:
        out += static_cast<char>(next());
    }
  }
  out.resize(size, '\x90');
  return out;
}

// A small x86-64 ELF file: a header whose one section table entry (right behind it) names the
// `code` that follows at offset 0x100 as instructions loaded at 0x1000.
inline std::string TinyProgram(const std::string& code) {
  std::string f(0x100, '\0');
  auto le = [&f](size_t at, uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) f[at + k] = static_cast<char>(v >> (8 * k));
  };
  f.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
  le(18, 62, 2);     // x86-64
  le(40, 64, 8);     // section table
  le(58, 64, 2);     // its entries' size
  le(60, 1, 2);      // one entry
  le(64 + 4, 1, 4);  // SHT_PROGBITS
  le(64 + 8, 6, 8);  // SHF_ALLOC | SHF_EXECINSTR
  le(64 + 16, 0x1000, 8);
  le(64 + 24, 0x100, 8);
  le(64 + 32, code.size(), 8);
  return f + code;
}

// A small x86-64 program of `functions` functions (about 140 bytes each, their bytes made from
// `seed`) that call one another (E8) and load from a table of data after them (RIP-relative
// MOVs), in one loadable executable segment. With `grown` > 0, the function in the middle is
// that many bytes longer: every function after it and the data moved, and every call to them
// and load from the data changed, whether in relative or absolute form. The code of the next
// version of a program, as a compiler emits it after one function changed.
inline std::string MovedFunctions(size_t functions, size_t grown, uint32_t seed) {
  constexpr size_t kCodeStart = 0x100;
  auto hash = [seed](uint32_t a, uint32_t b) {
    uint32_t h = (a * 2654435761u) ^ (b * 40503u + seed * 2246822519u);
    h ^= h >> 15;
    h *= 2246822519u;
    return h ^ (h >> 13);
  };
  // The functions' starts, and where the data begins.
  std::vector<uint32_t> start(functions + 1);
  start[0] = kCodeStart;
  for (size_t f = 0; f < functions; ++f) {
    const uint32_t length = 64 + hash(static_cast<uint32_t>(f), 1) % 160 +
                            (f == functions / 2 ? static_cast<uint32_t>(grown) : 0);
    start[f + 1] = start[f] + length;
  }
  const uint32_t data = start[functions];
  std::string code;
  auto le32 = [&code](uint32_t v) {
    for (int k = 0; k < 4; ++k) code += static_cast<char>(v >> (8 * k));
  };
  for (size_t f = 0; f < functions; ++f) {
    uint32_t k = 0;
    while (kCodeStart + code.size() + 8 <= start[f + 1]) {
      const uint32_t here = static_cast<uint32_t>(kCodeStart + code.size());
      const uint32_t h = hash(static_cast<uint32_t>(f), k++ + 2);
      if (h % 5 == 0) {
        code += '\xE8';
        le32(start[h / 5 % functions] - (here + 5));
      } else if (h % 5 == 1) {
        code += "\x48\x8B\x05";
        le32(data + 8 * (h / 5 % 64) - (here + 7));
      } else {
        // Other instructions, the same in both versions of the function.
        for (int b = 0; b < 3; ++b) code += static_cast<char>(0x10 + (h >> (8 * b)) % 0x60);
      }
    }
    code.append(start[f + 1] - kCodeStart - code.size(), '\xC3');
  }
  for (uint32_t slot = 0; slot < 64; ++slot) {
    code += std::string(4, static_cast<char>(slot));
    le32(hash(slot, 99));
  }
  std::string f(kCodeStart, '\0');
  auto le = [&f](size_t at, uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) f[at + k] = static_cast<char>(v >> (8 * k));
  };
  f.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
  le(16, 3, 2);      // a shared object
  le(18, 62, 2);     // x86-64
  le(32, 64, 8);     // program header table
  le(54, 56, 2);     // its entries' size
  le(56, 1, 2);      // one entry
  le(64, 1, 4);      // PT_LOAD
  le(64 + 4, 5, 4);  // readable, executable
  le(64 + 32, kCodeStart + code.size(), 8);  // the whole file, loaded at address 0
  le(64 + 40, kCodeStart + code.size(), 8);
  return f + code;
}

// Overwrites the 32-bit big-endian number at `offset` of `patch`.
inline void PutBe32(std::string* patch, size_t offset, uint32_t value) {
  StoreBe32(reinterpret_cast<unsigned char*>(&(*patch)[offset]), value);
}

struct ApplyResult {
  // The first failing step ("ReadDiffHeader", "LoadSourceFile", "ApplyDiff", "open") or "".
  std::string failed_step;
  int status = STATUS_OK;
  // What the output file holds afterwards (only when ApplyDiff ran).
  std::string output;
};

// Writes `source` and `patch` into `dir` and applies the patch (of any kind) as the patch
// action does, into the new file "target". A patch header may be changed with `tamper` between reading and applying.
template <typename Tamper>
ApplyResult ApplyToFiles(const testing_support::TempDir& dir, const std::string& source,
                         const std::string& patch, Tamper tamper) {
  ApplyResult result;
  testing_support::WriteFile(dir / "source", source);
  testing_support::WriteFile(dir / "patch", patch);
  UniqueFd patch_fd(::open((dir / "patch").c_str(), O_RDONLY));
  UniqueFd source_fd(::open((dir / "source").c_str(), O_RDONLY));
  UniqueFd out_fd(::open((dir / "target").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!patch_fd.valid() || !source_fd.valid() || !out_fd.valid()) {
    result.failed_step = "open";
    result.status = STATUS_READ_ERROR;
    return result;
  }
  DiffHeader header;
  PatchCode code;
  result.status = ReadPatchHeader(patch_fd.get(), &header, &code);
  if (result.status != STATUS_OK) {
    result.failed_step = "ReadDiffHeader";
    return result;
  }
  unsigned char* buffer = nullptr;
  result.status = LoadSourceFile(header, source_fd.get(), &buffer);
  MallocBuffer<unsigned char> source_buffer(buffer);
  if (result.status != STATUS_OK) {
    result.failed_step = "LoadSourceFile";
    return result;
  }
  tamper(&header);
  if (code.fields == 0 && code.compact_prefix == 0 && code.zstd_prefix == 0) {
    result.status = ApplyDiff(header, patch_fd.get(), source_buffer.get(), out_fd.get());
  } else {
    // KTDIFX10, KTDIFC and KTDIFZ: the body is held in memory, as the patch action holds it.
    std::string body = patch.substr(PatchPrefixSize(code));
    const std::string map = patch.substr(PatchFixedPrefixSize(code), code.map_length);
    result.status = ApplyPatchBody(header, code, reinterpret_cast<unsigned char*>(&body[0]),
                                   source_buffer.get(), out_fd.get(), nullptr,
                                   SourceUse::kRestore,
                                   reinterpret_cast<const unsigned char*>(map.data()));
  }
  if (result.status != STATUS_OK) result.failed_step = "ApplyDiff";
  out_fd.reset();
  result.output = testing_support::ReadFile(dir / "target");
  return result;
}

inline ApplyResult ApplyToFiles(const testing_support::TempDir& dir, const std::string& source,
                                const std::string& patch) {
  return ApplyToFiles(dir, source, patch, [](DiffHeader*) {});
}

// A file of the real release pairs (scripts/fetch-release-pairs.sh) whose two versions the patch
// tests turn into each other.
struct ReleaseFile {
  const char* package;
  const char* path;  // inside the unpacked package
};

inline void PrintTo(const ReleaseFile& file, std::ostream* os) {
  *os << file.package << ":" << file.path;
}

// The test name of a release file's case: its package and path, with "_" for what a test name
// cannot hold.
inline std::string ReleaseFileTestName(const ::testing::TestParamInfo<ReleaseFile>& info) {
  std::string name = std::string(info.param.package) + "_" + info.param.path;
  for (char& ch : name) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// The libraries lie in the machine's multiarch directory (UPDATER_MULTIARCH, from CMake), as the
// packages that scripts/fetch-release-pairs.sh downloads are this machine's.
inline const ReleaseFile kReleaseFiles[] = {
    {"libssl3", "usr/lib/" UPDATER_MULTIARCH "/libcrypto.so.3"},
    {"libssl3", "usr/lib/" UPDATER_MULTIARCH "/libssl.so.3"},
    {"libcurl4", "usr/lib/" UPDATER_MULTIARCH "/libcurl.so.4.8.0"},
    {"libc6", "lib/" UPDATER_MULTIARCH "/libc.so.6"},
    {"git", "usr/bin/git"},
};

// Where the old and the new version of a release file lie, and what they hold.
struct ReleaseVersions {
  std::string old_path, new_path;
  std::string old_data, new_data;
};

// Reads both versions of `file` from the release cache; fails the test when the cache is missing,
// and skips it, saying so, when the package of this machine holds no such file (another
// architecture, another library version).
inline void ReadReleaseFile(const ReleaseFile& file, ReleaseVersions* v) {
  const testing_support::ReleasePair pair = testing_support::FindReleasePair(file.package);
  ASSERT_EQ(pair.error, "");
  v->old_path = pair.old_tree + "/" + file.path;
  v->new_path = pair.new_tree + "/" + file.path;
  if (!testing_support::FileExists(v->old_path) || !testing_support::FileExists(v->new_path)) {
    GTEST_SKIP() << "NOT run: " << file.package << " holds no " << file.path
                 << " on this machine";
  }
  v->old_data = testing_support::ReadFile(v->old_path);
  v->new_data = testing_support::ReadFile(v->new_path);
}

}  // namespace ktdiff_test
