// ktdiff_gen: the patch generator as a small program, for the benchmark to run and measure as a
// whole process beside Debian's bsdiff.
//
//   ktdiff_gen [-v] [--raw | --raw-fields FIELDS] [--check] [--codec CODEC] OLD NEW PATCH
//
// Writes the archive item of the KTDIFF10 patch from OLD to NEW as `tov package --codec CODEC`
// makes it (GenerateDiffItem; bzip2 by default), or with --raw the patch of GenerateDiff itself.
// --raw-fields FIELDS (the bits of patch/x86_code.h) writes the plain patch between the two files
// with their code rewritten so, as the body of a KTDIFX10 patch holds it (for section_bytes.py).
// --check applies the patch with the updater's own ApplyDiff and compares the result with NEW,
// and decodes the item with the updater's decoder and compares it with the patch. -v prints the
// phases' CPU times and the block sizes to stderr.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/item_codec.h"
#include "archive/item_decoder.h"
#include "common/guards.h"
#include "common/status.h"
#include "patch/patch_format.h"
#include "patch/x86_code.h"
#include "tools/diff/address_map.h"
#include "tools/diff/bzip2_blocks.h"
#include "tools/diff/diff_generator.h"

namespace {

// The process's CPU time (user and system), for the phase times of -v.
struct CpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<CpuClock>;
  static time_point now() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return time_point(std::chrono::nanoseconds(ts.tv_sec * 1000000000LL + ts.tv_nsec));
  }
};

const char kUsage[] =
    "usage: ktdiff_gen [-v] [--raw | --raw-fields FIELDS] [--check] [--codec CODEC] OLD NEW "
    "PATCH\n";

// Decodes `item` with the updater's decoder of its codec and compares it with `patch`.
bool CheckItem(const std::vector<unsigned char>& item, const DiffPatch& patch) {
  ItemCodec codec;
  if (!IdentifyItemCodec(item.data(), item.size(), &codec)) return false;
  ItemDecoder* made = nullptr;
  if (ItemDecoder::Create(codec, &made) != STATUS_OK) return false;
  std::unique_ptr<ItemDecoder> decoder(made);
  std::vector<unsigned char> out(patch.size() + 1);
  const unsigned char* in = item.data();
  size_t in_left = item.size(), done = 0;
  for (;;) {
    size_t produced = 0;
    bool ended = false;
    const size_t given = in_left;
    if (decoder->Step(&in, &in_left, out.data() + done, out.size() - done, &produced, &ended) !=
        STATUS_OK) {
      return false;
    }
    done += produced;
    if (ended) break;
    if ((given == 0 && produced == 0) || done == out.size()) return false;
  }
  return done == patch.size() && std::memcmp(out.data(), patch.data(), done) == 0;
}

// A file mapped privately (writes stay in this process: the generator rewrites a program in
// place while it works); empty files map to nothing.
class MappedFile {
 public:
  ~MappedFile() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  bool Open(const char* path) {
    UniqueFd fd(open(path, O_RDONLY));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) return false;
    size_ = static_cast<size_t>(st.st_size);
    if (size_ == 0) return true;
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_POPULATE, fd.get(),
                   0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<unsigned char*>(p);
    return true;
  }
  const unsigned char* data() const { return data_; }
  unsigned char* data() { return data_; }
  size_t size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

bool WriteWhole(const char* path, const unsigned char* data, size_t size) {
  UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd.valid()) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd.get(), data + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd.reset() == 0;
}

// Applies `patch` to `old` with ApplyDiff (ApplyPatchBody for KTDIFX10 and KTDIFC) through
// temporary files and compares with `expected`.
bool CheckPatch(const unsigned char* patch_data, size_t patch_size, const MappedFile& old,
                const MappedFile& expected) {
  char patch_path[] = "/tmp/ktdiff_gen_patch.XXXXXX";
  char out_path[] = "/tmp/ktdiff_gen_out.XXXXXX";
  UniqueFd patch_fd(mkstemp(patch_path));
  UniqueFd out_fd(mkstemp(out_path));
  if (!patch_fd.valid() || !out_fd.valid()) return false;
  unlink(patch_path);
  unlink(out_path);
  if (write(patch_fd.get(), patch_data, patch_size) != static_cast<ssize_t>(patch_size)) {
    return false;
  }
  lseek(patch_fd.get(), 0, SEEK_SET);
  DiffHeader header;
  PatchCode code;
  int status = ReadPatchHeader(patch_fd.get(), &header, &code);
  if (status == STATUS_OK && code.fields == 0 && code.compact_prefix == 0 &&
      code.zstd_prefix == 0) {
    status = ApplyDiff(header, patch_fd.get(), old.data(), out_fd.get());
  } else if (status == STATUS_OK) {
    // A KTDIFX10 patch rewrites its source in place: it gets a copy (as does a KTDIFC one,
    // applied from its body in memory).
    std::vector<unsigned char> source(old.data(), old.data() + old.size());
    std::vector<unsigned char> body(patch_data + PatchPrefixSize(code), patch_data + patch_size);
    status = ApplyPatchBody(header, code, body.data(), source.data(), out_fd.get(), nullptr,
                            SourceUse::kRestore, patch_data + PatchFixedPrefixSize(code));
  }
  if (status != STATUS_OK) {
    std::fprintf(stderr, "ktdiff_gen: ApplyDiff failed: %s\n", StatusName(status));
    return false;
  }
  off_t size = lseek(out_fd.get(), 0, SEEK_END);
  if (size != static_cast<off_t>(expected.size())) return false;
  std::vector<unsigned char> got(expected.size());
  if (pread(out_fd.get(), got.data(), got.size(), 0) != static_cast<ssize_t>(got.size())) {
    return false;
  }
  return got.empty() || std::memcmp(got.data(), expected.data(), got.size()) == 0;
}

double Seconds(CpuClock::time_point since) {
  return std::chrono::duration<double>(CpuClock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  SeparateLargeAllocations();
  bool verbose = false;
  bool raw = false;
  uint32_t raw_fields = 0;
  bool raw_mapped = false;
  bool check = false;
  CodecChoice codec = CodecChoice::kBzip2;
  std::vector<const char*> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--codec") == 0 && i + 1 < argc) {
      if (!ParseCodecChoice(argv[++i], &codec)) {
        std::fputs(kUsage, stderr);
        return 2;
      }
    } else if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (std::strcmp(argv[i], "--raw") == 0) {
      raw = true;
    } else if (std::strcmp(argv[i], "--raw-mapped") == 0) {
      raw_mapped = true;
    } else if (std::strcmp(argv[i], "--raw-fields") == 0 && i + 1 < argc) {
      raw = true;
      raw_fields = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0)) & kX86AllFields;
    } else if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else if (std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.size() != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto start = CpuClock::now();
  MappedFile old_data;
  MappedFile new_data;
  if (!old_data.Open(paths[0]) || !new_data.Open(paths[1])) {
    std::fprintf(stderr, "ktdiff_gen: can't read %s or %s\n", paths[0], paths[1]);
    return 1;
  }
  double t_read = Seconds(start);
  DiffPatch patch;
  std::vector<unsigned char> item;
  int status;
  if (raw) {
    if (raw_fields != 0) {
      // Both files rewritten in their (private) mappings, as a KTDIFX10 patch sees them.
      CodeRanges source, target;
      FindX86CodeRanges(new_data.data(), new_data.size(), &target);
      if (target.count != 0) FindX86CodeRanges(old_data.data(), old_data.size(), &source);
      std::vector<unsigned char> old_copy(old_data.data(), old_data.data() + old_data.size());
      EncodeX86Code(old_data.data(), source, raw_fields);
      EncodeX86Code(new_data.data(), target, raw_fields);
      if (raw_mapped) {
        DiffPatch first;
        status = GenerateDiff(old_data.data(), old_data.size(), new_data.data(), new_data.size(),
                              &first);
        if (status != STATUS_OK) return 1;
        std::vector<X86AddressShift> map;
        BuildX86AddressMap(old_copy.data(), old_copy.size(), new_data.data(), new_data.size(),
                           first, &map);
        std::memcpy(old_data.data(), old_copy.data(), old_copy.size());
        EncodeX86CodeMapped(old_data.data(), source, raw_fields, {map.data(), map.size()});
        MapX86Tables(old_data.data(), old_data.size(), {map.data(), map.size()});
        std::fprintf(stderr, "map %zu entries; unmapped patch %zu bytes\n", map.size(),
                     first.size());
      }
    }
    status = GenerateDiff(old_data.data(), old_data.size(), new_data.data(), new_data.size(),
                          &patch);
  } else {
    ItemCodec used;
    status = GenerateDiffItemInPlace(old_data.data(), old_data.size(), new_data.data(),
                                     new_data.size(), codec, &item, &used,
                                     verbose || check ? &patch : nullptr);
  }
  if (status != STATUS_OK) {
    std::fprintf(stderr, "ktdiff_gen: generating failed: %s\n", StatusName(status));
    return 1;
  }
  double t_zip = Seconds(start);
  const unsigned char* out = raw ? patch.data() : item.data();
  size_t out_size = raw ? patch.size() : item.size();
  if (!WriteWhole(paths[2], out, out_size)) {
    std::fprintf(stderr, "ktdiff_gen: can't write %s\n", paths[2]);
    return 1;
  }
  if (verbose) {
    std::vector<unsigned char> parts[3];
    size_t bounds[4] = {0, patch.diff_offset(), patch.extra_offset(), patch.size()};
    size_t sizes[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      bool fits = false;
      if (CompressItem(ItemCodec::kBzip2, patch.data() + bounds[i], bounds[i + 1] - bounds[i],
                       ItemCompression(), &parts[i], &fits) == STATUS_OK) {
        sizes[i] = parts[i].size();
      }
    }
    size_t nonzero = 0;
    for (size_t i = patch.diff_offset(); i < patch.extra_offset(); ++i) nonzero += patch.data()[i] != 0;
    std::fprintf(stderr,
                 "read %.3f gen+zip %.3f s; triples %zu diff %zu (nonzero %zu) extra %zu; "
                 "compressed item %zu (control %zu diff %zu extra %zu)\n",
                 t_read, t_zip - t_read, patch.triple_count(),
                 patch.extra_offset() - patch.diff_offset(), nonzero,
                 patch.size() - patch.extra_offset(), item.size(), sizes[0], sizes[1], sizes[2]);
  }
  // A stored item (KTDIFZ) is the patch itself.
  ItemCodec item_codec = ItemCodec::kBzip2;
  const bool stored = !raw && IdentifyItemCodec(item.data(), item.size(), &item_codec) &&
                      item_codec == ItemCodec::kStored;
  if (check && !raw && !stored && !CheckItem(item, patch)) {
    std::fprintf(stderr, "ktdiff_gen: the item does not decode to the patch\n");
    return 1;
  }
  if (check && !(stored ? CheckPatch(item.data(), item.size(), old_data, new_data)
                        : CheckPatch(patch.data(), patch.size(), old_data, new_data))) {
    std::fprintf(stderr, "ktdiff_gen: the patch does not reproduce %s\n", paths[1]);
    return 1;
  }
  return 0;
}
