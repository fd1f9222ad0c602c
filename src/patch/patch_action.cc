#include "patch/patch_action.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/update_archive.h"
#include "common/endian.h"
#include "common/guards.h"
#include "common/io.h"
#include "common/status.h"
#include "manifest/file_actions.h"
#include "manifest/file_attributes.h"
#include "manifest/install_path.h"
#include "manifest/journal.h"
#include "manifest/tokenizer.h"
#include "run/log.h"

namespace {

// The patch body's length as the header gives it, or 0 with STATUS_BAD_DATA when the updater
// would not hold a body that long.
int BodyLength(const DiffHeader& header, size_t* length) {
  uint64_t body =
      uint64_t{header.control_length} + header.diff_length + header.extra_length;
  if (body > kMaxPatchBodySize) return STATUS_BAD_DATA;
  *length = static_cast<size_t>(body);
  return STATUS_OK;
}

// The first lines after a failed check of the file to patch.
void LogSourceCheckFailed(int status) {
  if (status == STATUS_CHECKSUM_MISMATCH) LogWrite("CRC check failed\n");
  LogWrite("LoadSourceFile failed\n");
}

// The cause, in words, after a failed check of the file to patch whose content differs (a size
// that differs has its own line).
void LogNotTheVersion(const char* file, int status) {
  if (status == STATUS_CHECKSUM_MISMATCH) {
    LogWrite("%s: not the version the patch was made for (changed or damaged here)\n", file);
  }
}

// Reads the header and code table of the KTDIFX10 patch `item` into `prefix` (kMaxPatchPrefix
// bytes): first as far as the table's counts, then as far as they say. `*got` as for
// ReadItemPrefix.
int ReadCodeTable(const char* item, unsigned char* prefix, size_t* got) {
  constexpr size_t kCounted = kDiffHeaderSize + kCodeTableHeadSize;
  int status = update_archive.ReadItemPrefix(item, prefix, kCounted, got);
  if (status != STATUS_OK || *got < kCounted) return status;
  const uint32_t source_count = LoadBe32(prefix + kDiffHeaderSize + 4);
  const uint32_t target_count = LoadBe32(prefix + kDiffHeaderSize + 8);
  // Counts out of range are refused when the header is parsed.
  if (source_count > kMaxCodeRanges || target_count > kMaxCodeRanges) return STATUS_OK;
  // With an address map, its length follows the ranges (its entries are read with the body).
  const bool mapped = (LoadBe32(prefix + kDiffHeaderSize) & kX86MappedSource) != 0;
  return update_archive.ReadItemPrefix(
      item, prefix,
      kCounted + size_t{source_count + target_count} * kCodeRangeSize +
          (mapped ? kAddressMapHeadSize : 0),
      got);
}

// Bodies from this size on are decoded on a helper thread: below it, starting a thread costs
// about as much as the overlap saves.
constexpr size_t kHelperBodySize = size_t{1} << 20;

// Decodes a patch item whole into a buffer on a helper thread, while the worker reads and checks
// the file to patch; for a small body, or where no thread can be had, on the worker, when it
// waits. The helper only decodes into memory: every change to the installation stays on the
// worker. Nothing else may use update_archive, nor the progress, until Wait has returned.
class BodyDecoding {
 public:
  BodyDecoding(const char* item, unsigned char* buffer, size_t size, ProgressObserver* progress)
      : item_(item), buffer_(buffer), size_(size), progress_(progress) {
    started_ = size >= kHelperBodySize && pthread_create(&thread_, nullptr, Run, this) == 0;
  }
  ~BodyDecoding() { Wait(); }
  BodyDecoding(const BodyDecoding&) = delete;
  BodyDecoding& operator=(const BodyDecoding&) = delete;

  // The status of decoding the item, once it is decoded.
  int Wait() {
    if (started_) {
      pthread_join(thread_, nullptr);
      started_ = false;
    } else if (!done_) {
      Decode();
    }
    return status_;
  }

 private:
  static void* Run(void* self) {
    static_cast<BodyDecoding*>(self)->Decode();
    return nullptr;
  }
  void Decode() {
    status_ = update_archive.ReadItemExactly(item_, buffer_, size_, progress_);
    done_ = true;
  }

  const char* item_;
  unsigned char* buffer_;
  size_t size_;
  ProgressObserver* progress_;
  pthread_t thread_;
  bool started_ = false;
  bool done_ = false;
  int status_ = STATUS_OK;
};

// A buffer kept from one patch line to the next, so that a run of patches does not take fresh
// pages (each one a page fault, and zeroed) for every file: it grows to the largest file or body
// of the run and is let go of after the run's last line.
class HeldBuffer {
 public:
  ~HeldBuffer() { Release(); }
  // At least `size` bytes; null when they cannot be had.
  unsigned char* Get(size_t size) {
    if (data_ == nullptr || size > capacity_) {
      Release();
      data_ = AllocatePatchBuffer(size > 0 ? size : 1);
      capacity_ = data_ != nullptr ? size : 0;
    }
    return data_;
  }
  void Release() {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }

 private:
  unsigned char* data_ = nullptr;
  size_t capacity_ = 0;
};

HeldBuffer held_source;
HeldBuffer held_body;

// After a patch line: the buffers stay for the next line only when it, too, is a patch line that
// surely runs. Before any other line (an add decodes with windows of its own) they go, so that
// memory stays that of the largest patch.
void SettleHeldBuffers(const Action* next) {
  const bool patch = dynamic_cast<const PatchAction*>(next) != nullptr &&
                     dynamic_cast<const PatchIfAction*>(next) == nullptr;
  if (patch) return;
  held_source.Release();
  held_body.Release();
}

}  // namespace

int PatchAction::Parse(char* args) {
  patch_name = next_token("\"", &args);
  if (!patch_name) return STATUS_SYNTAX_ERROR;
  if (!next_token("\"", &args)) return STATUS_SYNTAX_ERROR;  // the separator
  file = next_token("\"", &args);
  if (!file) return STATUS_SYNTAX_ERROR;
  return CheckInstallPath(file);
}

int PatchAction::ReadHeader() {
  // Only the header is decoded here; the whole patch is read when it is applied.
  unsigned char raw[kDiffHeaderSize];
  size_t got = 0;
  int status = update_archive.ReadItemPrefix(patch_name, raw, sizeof raw, &got);
  if (status != STATUS_OK) {
    LogWrite(status == STATUS_READ_ERROR ? "the package has no item %s\n"
                                         : "the item %s is not a KTDIFF10 patch\n",
             patch_name);
    return status;
  }
  // A patch that ends within its header reads short, as a patch file of fewer than 32 bytes does
  // (a compact or zstd one may be shorter: its header says how long it is).
  if (got < sizeof raw && !IsVarintDiffTag(raw, got)) {
    LogWrite("the item %s is shorter than a KTDIFF10 header\n", patch_name);
    return STATUS_READ_ERROR;
  }
  // A KTDIFX10 patch carries its code table after the header: read again, that far and no
  // further (the generator ends a compressed block there).
  unsigned char prefix[kMaxPatchPrefix];
  const unsigned char* parsed = raw;
  if (IsExecutableDiffTag(raw)) {
    status = ReadCodeTable(patch_name, prefix, &got);
    if (status != STATUS_OK) return status;
    parsed = prefix;
  }
  status = ParsePatchPrefix(parsed, got, &header, &code);
  if (status == STATUS_READ_ERROR) {
    LogWrite("the item %s is shorter than a KTDIFF10 header\n", patch_name);
    return status;
  }
  if (status == STATUS_OK && code.zstd_prefix != 0) {
    // A KTDIFZ frame is the rest of its item, which is stored as it stands.
    uint64_t size = 0, stored = 0;
    bool known = false;
    status = update_archive.StatedItemSize(patch_name, &size, &known, &stored);
    if (status == STATUS_OK) status = known ? SetZstdDiffLength(size, code, &header) : STATUS_BAD_DATA;
  }
  size_t body_length;
  if (status == STATUS_OK) status = BodyLength(header, &body_length);
  if (status != STATUS_OK) {
    LogWrite("the item %s is not a KTDIFF10 patch\n", patch_name);
    return status;
  }
  return STATUS_OK;
}

int PatchAction::CheckSource(const char* source_path) {
  struct stat st;
  UniqueFd source(OpenRegularFile(AT_FDCWD, source_path, &st));
  if (!source.valid()) {
    LogWrite("opening the file to patch failed: %s\n", std::strerror(errno));
    return STATUS_READ_ERROR;
  }
  int status = CheckSourceFile(header, source.get());
  if (status != STATUS_OK) {
    LogSourceCheckFailed(status);
    if (static_cast<uint64_t>(st.st_size) != header.source_length) {
      LogWrite("the file to patch has %lld bytes, the patch was made for %u\n",
               static_cast<long long>(st.st_size), header.source_length);
    }
    LogNotTheVersion(source_path, status);
    return status;
  }
  return STATUS_OK;
}

int PatchAction::Prepare() {
  LogWrite("PREPARE PATCH %s\n", file);
  if (int status = CheckBeneath(file); status != STATUS_OK) return status;
  if (int status = ReadHeader(); status != STATUS_OK) return status;
  if (int status = CheckSource(file); status != STATUS_OK) return status;
  int status = CheckWritableParent(file);
  if (status == STATUS_OK) NotePlannedWrite(file);
  return status;
}

int PatchAction::Load(const char* source_path, struct stat* st, unsigned char** loaded,
                      unsigned char** patch, size_t* body_length) {
  // The file is loaded and checked again: it may have changed since the prepare phase.
  UniqueFd source_fd(OpenRegularFile(AT_FDCWD, source_path, st));
  if (!source_fd.valid()) return STATUS_READ_ERROR;
  if (static_cast<uint64_t>(st->st_size) != header.source_length) {
    // Checked in the prepare phase: the file is no longer the version the patch was made for.
    LogWrite("the file changed since it was checked\n");
    return STATUS_CHECKSUM_MISMATCH;
  }
  int status = BodyLength(header, body_length);
  if (status != STATUS_OK) return status;
  const size_t prefix_size = PatchPrefixSize(code);
  *patch = held_body.Get(prefix_size + *body_length);
  *loaded = held_source.Get(header.source_length);
  if (!*patch || !*loaded) return STATUS_NO_MEMORY;
  // The progress moves as the body is decoded, then as the new file is written. The body is
  // decoded while the file to patch is read, checked and, for a KTDIFX10 patch, rewritten.
  LineProgress decoding(0, *body_length);
  BodyDecoding body(patch_name, *patch, prefix_size + *body_length, &decoding);
  status = LoadSourceInto(header, source_fd.get(), *loaded);
  source_fd.reset();
  // A source rewritten through the patch's address map waits for the map, which comes with
  // the body.
  const bool mapped = (code.fields & kX86MappedSource) != 0;
  if (status == STATUS_OK && code.fields != 0 && !mapped) {
    EncodeX86Code(*loaded, code.source, code.fields);
  }
  const int decoded = body.Wait();
  if (status != STATUS_OK) {
    LogSourceCheckFailed(status);
    LogNotTheVersion(source_path, status);
    return status;
  }
  if (decoded != STATUS_OK) return decoded;
  DiffHeader again;
  PatchCode code_again;
  if (ParsePatchPrefix(*patch, prefix_size, &again, &code_again) != STATUS_OK ||
      (code_again.zstd_prefix != 0 &&
       SetZstdDiffLength(prefix_size + *body_length, code_again, &again) != STATUS_OK) ||
      std::memcmp(&again, &header, sizeof header) != 0 ||
      std::memcmp(&code_again, &code, sizeof code) != 0) {
    return STATUS_BAD_DATA;
  }
  if (mapped) {
    return RewritePatchSource(code, *patch + PatchFixedPrefixSize(code), *loaded,
                              header.source_length);
  }
  return STATUS_OK;
}

int PatchAction::Execute() {
  const int status = ExecutePatch();
  SettleHeldBuffers(status == STATUS_OK ? next : nullptr);
  return status;
}

int PatchAction::ExecutePatch() {
  LogWrite("EXECUTE PATCH %s\n", file);
  struct stat st;
  unsigned char* source = nullptr;
  unsigned char* patch = nullptr;
  size_t body_length = 0;
  int status = Load(file, &st, &source, &patch, &body_length);
  if (status != STATUS_OK) return status;

  status = update_transaction.SaveOriginal(file, st);
  if (status != STATUS_OK) return status;
  KeptAttributes kept;
  CaptureAttributes(file, st, &kept);
  if (unlink(file) != 0) return STATUS_WRITE_ERROR;
  // The patched file is a new file: it gets the old one's owner, group and exact bits.
  UniqueFd out(open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return STATUS_WRITE_ERROR;
  LineProgress writing(body_length, header.target_length);
  status = ApplyPatchBody(header, code, patch + PatchPrefixSize(code), source,
                          out.get(), &writing, SourceUse::kRewritten);
  if (status == STATUS_OK) status = ApplyAttributes(out.get(), kept, st.st_mode & 07777);
  if (out.reset() != 0 && status == STATUS_OK) status = STATUS_WRITE_ERROR;
  return status;
}

void PatchAction::Finish(int) { LogWrite("FINISH PATCH %s\n", file); }

void PatchAction::Announce() { update_transaction.AnnounceReplace(file); }

void PatchAction::Estimate(WriteEstimate* estimate) {
  estimate->path = file;
  estimate->inodes = 1;
  estimate->bytes = header.target_length;
  size_t body_length;
  if (BodyLength(header, &body_length) == STATUS_OK) estimate->work = body_length;
}

int PatchAction::Verify(std::string*) {
  // The whole item must decompress to exactly the patch its header describes.
  uint64_t size;
  int status = update_archive.CheckItem(patch_name, &size);
  const uint64_t expected = uint64_t{PatchPrefixSize(code)} + header.control_length +
                            header.diff_length + header.extra_length;
  if (status == STATUS_OK && size != expected) {
    LogWrite("the patch %s holds %llu bytes, its header says %llu\n", patch_name,
             static_cast<unsigned long long>(size), static_cast<unsigned long long>(expected));
    status = STATUS_BAD_DATA;
  } else if (status != STATUS_OK) {
    LogWrite("the package's item %s does not decompress\n", patch_name);
  }
  return status;
}


int PatchFromAction::Parse(char* args) {
  patch_name = next_token("\"", &args);
  if (!patch_name) return STATUS_SYNTAX_ERROR;
  if (!next_token("\"", &args)) return STATUS_SYNTAX_ERROR;  // the separator
  from = next_token("\"", &args);
  if (!from) return STATUS_SYNTAX_ERROR;
  if (int status = CheckInstallPath(from); status != STATUS_OK) return status;
  if (!next_token("\"", &args)) return STATUS_SYNTAX_ERROR;  // the separator
  file = next_token("\"", &args);
  if (!file) return STATUS_SYNTAX_ERROR;
  return CheckInstallPath(file);
}

int PatchFromAction::Prepare() {
  LogWrite("PREPARE PATCH-FROM %s\n", file);
  if (int status = CheckBeneath(file); status != STATUS_OK) return status;
  if (int status = CheckBeneath(from); status != STATUS_OK) return status;
  // The file to patch is checked now and read when the line executes: a line before this one
  // that changes it would leave another file there than the one checked. Lines after it may
  // remove it (a renamed file's old name goes once the new one is written).
  if (IsPlannedChange(from)) {
    LogWrite("%s, which %s is patched from, is changed by an earlier line\n", from, file);
    return STATUS_SYNTAX_ERROR;
  }
  if (int status = ReadHeader(); status != STATUS_OK) return status;
  if (int status = CheckSource(from); status != STATUS_OK) return status;
  int status = CheckWritableParent(file);
  if (status == STATUS_OK) NotePlannedWrite(file);
  return status;
}

int PatchFromAction::Execute() {
  const int status = ExecutePatchFrom();
  SettleHeldBuffers(status == STATUS_OK ? next : nullptr);
  return status;
}

int PatchFromAction::ExecutePatchFrom() {
  LogWrite("EXECUTE PATCH-FROM %s\n", file);
  // The source is read whole before anything changes, so `path` may also be `from`.
  struct stat st;
  unsigned char* source = nullptr;
  unsigned char* patch = nullptr;
  size_t body_length = 0;
  int status = Load(from, &st, &source, &patch, &body_length);
  if (status != STATUS_OK) return status;
  unsigned flags;
  status = update_archive.ItemFlags(patch_name, &flags);
  if (status != STATUS_OK) return status;

  KeptAttributes kept;
  bool replaces;
  status = MakeWayFor(file, false, &kept, &replaces);
  if (status != STATUS_OK) return status;
  WrittenFile out;
  status = out.Create(file);
  if (status != STATUS_OK) return status;
  LineProgress writing(body_length, header.target_length);
  status = ApplyPatchBody(header, code, patch + PatchPrefixSize(code), source,
                          out.fd(), &writing, SourceUse::kRewritten);
  return out.Finish(status, replaces, kept, static_cast<mode_t>(flags & 07777));
}

void PatchFromAction::Finish(int) { LogWrite("FINISH PATCH-FROM %s\n", file); }

void PatchFromAction::Announce() { AnnounceWrite(file); }

int PatchFromAction::Verify(std::string* note) {
  if (int status = CheckReplaceableNow(file); status != STATUS_OK) return status;
  return PatchAction::Verify(note);
}
