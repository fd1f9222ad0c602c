#include "manifest/installed_release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "archive/update_archive.h"
#include "common/endian.h"
#include "common/contract.h"
#include "common/guards.h"
#include "common/io.h"
#include "common/status.h"
#include "manifest/action.h"
#include "manifest/apply_manifest.h"
#include "manifest/beneath.h"
#include "manifest/file_actions.h"
#include "manifest/install_path.h"
#include "patch/patch_action.h"
#include "patch/patch_format.h"

namespace {

// Installed files are read in pieces of this size, beside the decoded pieces of an item.
constexpr size_t kReadPiece = 128 * 1024;

// What a line leaves at its path once the update has run.
struct Expected {
  enum Kind {
    kAbsent,            // "remove"
    kAbsentOrOccupied,  // "remove-over": gone, or a directory that keeps something of its own
    kItem,              // "add", "add-over": the package's item, byte for byte
    kPatched,           // "patch", "patch-from": the patch's target
    kLink,              // "link", "link-over"
    kDirectory,         // "dir", "dir-over"
  };
  Kind kind;
  const char* path;
  const char* item = nullptr;    // kItem: the item's name; kPatched: the patch item's
  const char* target = nullptr;  // kLink
  bool live = true;              // false once a later line decides the path
};

// The state that the manifest's lines leave, in the order of the lines that decide each path.
class ExpectedState {
 public:
  void Add(Expected expected) {
    const std::string path = expected.path;
    Drop(path);
    // Whatever stands below a file or link is gone with it.
    if (expected.kind == Expected::kItem || expected.kind == Expected::kLink) {
      const std::string below = path + "/";
      for (auto it = index_.lower_bound(below);
           it != index_.end() && it->first.compare(0, below.size(), below) == 0;) {
        lines_[it->second].live = false;
        it = index_.erase(it);
      }
    }
    // Something put below a path makes that path a directory: what an earlier line left there
    // (a removal, a file that became a directory) no longer decides it.
    if (expected.kind != Expected::kAbsent && expected.kind != Expected::kAbsentOrOccupied) {
      for (size_t slash = path.find('/'); slash != std::string::npos;
           slash = path.find('/', slash + 1)) {
        auto it = index_.find(path.substr(0, slash));
        if (it != index_.end() && lines_[it->second].kind != Expected::kDirectory) {
          lines_[it->second].live = false;
          index_.erase(it);
        }
      }
    }
    index_[path] = lines_.size();
    lines_.push_back(expected);
  }
  const std::vector<Expected>& lines() const { return lines_; }

 private:
  void Drop(const std::string& path) {
    auto it = index_.find(path);
    if (it == index_.end()) return;
    lines_[it->second].live = false;
    index_.erase(it);
  }

  std::vector<Expected> lines_;
  std::map<std::string, size_t> index_;
};

// What a line of the manifest leaves behind; false for a line that does nothing (an "-if" line
// whose test file does not exist).
bool ExpectationOf(Action* action, Expected* expected) {
  if (auto* a = dynamic_cast<AddIfAction*>(action); a && access(a->test_file, F_OK) != 0) {
    return false;
  }
  if (auto* a = dynamic_cast<PatchIfAction*>(action); a && access(a->test_file, F_OK) != 0) {
    return false;
  }
  if (auto* a = dynamic_cast<RemoveAction*>(action)) {
    *expected = {a->over ? Expected::kAbsentOrOccupied : Expected::kAbsent, a->file};
  } else if (auto* a = dynamic_cast<AddAction*>(action)) {
    *expected = {Expected::kItem, a->file, a->file};
  } else if (auto* a = dynamic_cast<PatchAction*>(action)) {
    // "patch-from" too: its path holds the patch's target, whichever file it was made from; the
    // file it reads stays unless a line of its own removes it.
    *expected = {Expected::kPatched, a->file, a->patch_name};
  } else if (auto* a = dynamic_cast<LinkAction*>(action)) {
    *expected = {Expected::kLink, a->file, nullptr, a->target};
  } else if (auto* a = dynamic_cast<DirAction*>(action)) {
    *expected = {Expected::kDirectory, a->file};
  } else {
    return false;
  }
  return true;
}

__attribute__((format(printf, 2, 3))) bool Differs(std::string* difference, const char* format,
                                                   ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  *difference = text;
  return false;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode)) return "a file";
  return "a special file";
}

// Opens the regular file at `path` for a comparison; false with the difference when there is
// none to read.
bool OpenInstalledFile(const char* path, const char* wanted, UniqueFd* fd, struct stat* st,
                       std::string* difference) {
  fd->reset(OpenRegularFile(AT_FDCWD, path, st));
  if (fd->valid()) return true;
  const int error = errno;
  struct stat lst;
  if (lstat(path, &lst) != 0) return Differs(difference, "%s is missing", path);
  if (!S_ISREG(lst.st_mode)) {
    return Differs(difference, "%s is %s, where the package puts %s", path, KindOf(lst.st_mode),
                   wanted);
  }
  return Differs(difference, "%s cannot be read: %s", path, std::strerror(error));
}

// Compares the decoded pieces of an item with an installed file as they come.
class ComparingSink : public UpdateArchive::Sink {
 public:
  ComparingSink(int fd, off_t size)
      : fd_(fd), size_(static_cast<uint64_t>(size)),
        buffer_(static_cast<char*>(std::malloc(kReadPiece))) {}
  bool ok() const { return static_cast<bool>(buffer_); }
  int Write(const char* data, size_t size) override {
    while (size > 0) {
      if (compared_ == size_) {
        longer_ = true;
        return kStop;
      }
      size_t n = size < kReadPiece ? size : kReadPiece;
      ssize_t got = ReadFull(fd_, buffer_.get(), n);
      if (got < 0) {
        read_error_ = errno;
        return kStop;
      }
      for (ssize_t i = 0; i < got; ++i) {
        if (buffer_.get()[i] != data[i]) {
          mismatch_ = true;
          compared_ += static_cast<uint64_t>(i);
          return kStop;
        }
      }
      compared_ += static_cast<uint64_t>(got);
      if (static_cast<size_t>(got) < n) {  // the file ended early (it shrank meanwhile)
        longer_ = true;
        return kStop;
      }
      data += n;
      size -= n;
    }
    return STATUS_OK;
  }

  uint64_t compared() const { return compared_; }
  bool mismatch() const { return mismatch_; }
  bool longer() const { return longer_; }
  int read_error() const { return read_error_; }

 private:
  int fd_;
  uint64_t size_;
  MallocBuffer<char> buffer_;
  uint64_t compared_ = 0;  // bytes found equal
  bool mismatch_ = false;
  bool longer_ = false;  // the item goes on beyond the file's end
  int read_error_ = 0;
};

bool HoldsItem(const Expected& e, bool contents, std::string* difference) {
  UniqueFd fd;
  struct stat st;
  if (!OpenInstalledFile(e.path, "a file", &fd, &st, difference)) return false;
  if (!contents) return true;
  ComparingSink sink(fd.get(), st.st_size);
  if (!sink.ok()) return Differs(difference, "%s cannot be compared: out of memory", e.path);
  const int status = update_archive.ReadItemInto(e.item, &sink);
  if (status != STATUS_OK) {
    return Differs(difference, "the package's item %s cannot be read (status %d)", e.item, status);
  }
  if (sink.read_error() != 0) {
    return Differs(difference, "%s cannot be read: %s", e.path, std::strerror(sink.read_error()));
  }
  if (sink.mismatch()) {
    return Differs(difference, "%s differs from the package's file at byte %" PRIu64, e.path,
                   sink.compared());
  }
  if (sink.longer()) {
    return Differs(difference, "%s has %jd bytes, fewer than the package's file", e.path,
                   static_cast<intmax_t>(st.st_size));
  }
  if (sink.compared() != static_cast<uint64_t>(st.st_size)) {
    return Differs(difference, "%s has %jd bytes, the package's file %" PRIu64, e.path,
                   static_cast<intmax_t>(st.st_size), sink.compared());
  }
  return true;
}

// The checksum of the first `size` bytes of `fd`, read in pieces; false when they cannot be read.
bool ChecksumOf(int fd, uint64_t size, uint32_t* crc) {
  MallocBuffer<unsigned char> buffer(static_cast<unsigned char*>(std::malloc(kReadPiece)));
  if (!buffer) return false;
  *crc = 0;
  while (size > 0) {
    const size_t n = size < kReadPiece ? static_cast<size_t>(size) : kReadPiece;
    if (ReadFull(fd, buffer.get(), n) != static_cast<ssize_t>(n)) return false;
    *crc = UpdateCrc32(*crc, buffer.get(), n);
    size -= n;
  }
  return true;
}

// The bytes that a patch writes from its extra block are the target's own, whatever the source
// was (except, in a KTDIFX10 patch, within the target's code ranges): streams the patch item and
// compares them with the installed file where the control triples put them. Memory: the triples' copy stretches (no more than the control block the
// updater holds to apply the patch) and one piece of the file.
class NewBytesSink : public UpdateArchive::Sink {
 public:
  NewBytesSink(const DiffHeader& header, const PatchCode& code, int fd)
      : header_(header), code_(code), fd_(fd),
        window_(static_cast<char*>(std::malloc(kReadPiece))) {
    prefix_size_ = PatchPrefixSize(code);
    control_end_ = prefix_size_ + uint64_t{header.control_length};
    extra_begin_ = control_end_ + header.diff_length;
    extra_end_ = extra_begin_ + header.extra_length;
  }
  bool ok() const { return static_cast<bool>(window_); }

  int Write(const char* data, size_t size) override {
    while (size > 0) {
      if (at_ >= extra_end_ || mismatch_ || read_error_ != 0) return kStop;
      size_t n = size;
      if (at_ < control_end_) {
        n = Take(n, control_end_);
        if (!ReadControl(data, n)) return STATUS_BAD_DATA;
      } else if (at_ < extra_begin_) {
        n = Take(n, extra_begin_);  // diff bytes depend on the source: nothing to compare
      } else {
        n = Take(n, extra_end_);
        CompareExtra(data, n);
      }
      at_ += n;
      data += n;
      size -= n;
    }
    return STATUS_OK;
  }

  bool mismatch() const { return mismatch_; }
  uint64_t mismatch_at() const { return mismatch_at_; }
  int read_error() const { return read_error_; }

 private:
  // A target stretch that comes from the extra block.
  struct Stretch {
    uint64_t position;
    uint32_t length;
  };

  size_t Take(size_t n, uint64_t end) const {
    return end - at_ < n ? static_cast<size_t>(end - at_) : n;
  }

  bool ReadControl(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (at_ + i < prefix_size_) continue;
      const unsigned char byte = static_cast<unsigned char>(data[i]);
      uint32_t add_length, copy_length;
      if (code_.compact_prefix != 0) {
        // A KTDIFC triple: three varints, of which the seek is not needed here.
        if (triple_used_ == kMaxCompactTripleSize) return false;
        triple_[triple_used_++] = byte;
        if (byte & 0x80) continue;
        if (++varints_ < 3) continue;
        size_t pos = 0;
        uint64_t add, copy, seek;
        if (GetVarint(triple_, triple_used_, &pos, 32, &add) != STATUS_OK ||
            GetVarint(triple_, triple_used_, &pos, 32, &copy) != STATUS_OK ||
            GetVarint(triple_, triple_used_, &pos, 32, &seek) != STATUS_OK) {
          return false;
        }
        triple_used_ = 0;
        varints_ = 0;
        add_length = static_cast<uint32_t>(add);
        copy_length = static_cast<uint32_t>(copy);
      } else {
        triple_[triple_used_++] = byte;
        if (triple_used_ < kControlTripleSize) continue;
        triple_used_ = 0;
        add_length = LoadBe32(triple_);
        copy_length = LoadBe32(triple_ + 4);
      }
      target_ += add_length;
      if (copy_length > 0) stretches_.push_back({target_, copy_length});
      target_ += copy_length;
      if (target_ > header_.target_length) return false;
    }
    return true;
  }

  void CompareExtra(const char* data, size_t n) {
    while (n > 0 && next_ < stretches_.size()) {
      const Stretch& s = stretches_[next_];
      size_t run = s.length - done_ < n ? static_cast<size_t>(s.length - done_) : n;
      if (!CompareAt(s.position + done_, data, run)) return;
      done_ += run;
      data += run;
      n -= run;
      if (done_ == s.length) {
        ++next_;
        done_ = 0;
      }
    }
  }

  // Compares `n` bytes at `position` of the file with `data`, through the window of the file
  // (the positions only grow).
  bool CompareAt(uint64_t position, const char* data, size_t n) {
    while (n > 0) {
      if (position < window_start_ || position >= window_start_ + window_size_) {
        const ssize_t got = pread(fd_, window_.get(), kReadPiece, static_cast<off_t>(position));
        if (got <= 0) {
          read_error_ = got < 0 ? errno : EIO;
          return false;
        }
        window_start_ = position;
        window_size_ = static_cast<size_t>(got);
      }
      const size_t offset = static_cast<size_t>(position - window_start_);
      const size_t run = window_size_ - offset < n ? window_size_ - offset : n;
      const char* file = window_.get() + offset;
      for (size_t i = 0; i < run; ++i) {
        if (file[i] != data[i] && !InTargetCode(position + i)) {
          mismatch_ = true;
          mismatch_at_ = position + i;
          return false;
        }
      }
      position += run;
      data += run;
      n -= run;
    }
    return true;
  }

  // Whether the target's byte at `position` lies in a code range of a KTDIFX10 patch: the patch
  // holds such bytes in their rewritten form, so they are not compared.
  bool InTargetCode(uint64_t position) const {
    for (uint32_t r = 0; r < code_.target.count; ++r) {
      const CodeRange& range = code_.target.range[r];
      if (position >= range.offset && position - range.offset < range.length) return true;
    }
    return false;
  }

  const DiffHeader& header_;
  const PatchCode& code_;
  size_t prefix_size_;
  int fd_;
  MallocBuffer<char> window_;
  uint64_t window_start_ = 0;
  size_t window_size_ = 0;
  uint64_t control_end_, extra_begin_, extra_end_;
  uint64_t at_ = 0;  // position in the patch item
  // The triple being read: 12 bytes, or for KTDIFC up to three varints (`varints_` of them
  // complete).
  unsigned char triple_[kMaxCompactTripleSize];
  size_t triple_used_ = 0;
  int varints_ = 0;
  uint64_t target_ = 0;  // position in the target after the triples read so far
  std::vector<Stretch> stretches_;
  size_t next_ = 0;  // the stretch that the next extra byte belongs to
  uint32_t done_ = 0;  // bytes of it compared
  bool mismatch_ = false;
  uint64_t mismatch_at_ = 0;
  int read_error_ = 0;
};

// A patch names its target's size, and holds the target's new bytes in its extra block: the file
// must have that size and those bytes where the patch puts them, and must not still be the file
// the patch was made for.
bool HoldsPatched(const Expected& e, bool contents, std::string* difference) {
  // The header, and for a KTDIFX10 patch its code table after it (the longest that can be).
  unsigned char raw[kMaxPatchPrefix];
  size_t got = 0;
  DiffHeader header;
  PatchCode code;
  int status = update_archive.ReadItemPrefix(e.item, raw, sizeof raw, &got);
  if (status == STATUS_OK && got < kDiffHeaderSize && !IsVarintDiffTag(raw, got)) {
    status = STATUS_READ_ERROR;
  }
  if (status == STATUS_OK) status = ParsePatchPrefix(raw, got, &header, &code);
  if (status != STATUS_OK) {
    return Differs(difference, "the package's patch %s cannot be read (status %d)", e.item,
                   status);
  }
  UniqueFd fd;
  struct stat st;
  if (!OpenInstalledFile(e.path, "a patched file", &fd, &st, difference)) return false;
  if (static_cast<uint64_t>(st.st_size) != header.target_length) {
    return Differs(difference, "%s has %jd bytes; patched, it has %" PRIu32, e.path,
                   static_cast<intmax_t>(st.st_size), header.target_length);
  }
  if (!contents) return true;
  if (code.zstd_prefix != 0) {
    // A KTDIFZ patch gives the target's CRC: the file must have it (the frame is not decoded).
    uint32_t crc = 0;
    if (!ChecksumOf(fd.get(), header.target_length, &crc)) {
      return Differs(difference, "%s cannot be read: %s", e.path, std::strerror(errno));
    }
    if (crc != code.target_crc) {
      return Differs(difference, "%s differs from the patched file (its CRC)", e.path);
    }
    return true;
  }
  if (header.source_length == header.target_length) {
    uint32_t crc = 0;
    if (!ChecksumOf(fd.get(), header.source_length, &crc)) {
      return Differs(difference, "%s cannot be read: %s", e.path, std::strerror(errno));
    }
    if (crc == header.source_crc) {
      return Differs(difference, "%s is still the file that the patch %s changes", e.path,
                     e.item);
    }
  }
  NewBytesSink sink(header, code, fd.get());
  if (!sink.ok()) return Differs(difference, "%s cannot be compared: out of memory", e.path);
  status = update_archive.ReadItemInto(e.item, &sink);
  if (status != STATUS_OK) {
    return Differs(difference, "the package's patch %s cannot be read (status %d)", e.item,
                   status);
  }
  if (sink.read_error() != 0) {
    return Differs(difference, "%s cannot be read: %s", e.path, std::strerror(sink.read_error()));
  }
  if (sink.mismatch()) {
    return Differs(difference, "%s differs from the patched file at byte %" PRIu64, e.path,
                   sink.mismatch_at());
  }
  return true;
}

bool DirectoryHoldsSomething(const char* path) {
  std::vector<std::string> names;
  return !ListDirectory(path, &names) || !names.empty();
}

// Whether `e` holds; without `contents`, only what the file system says of the path (its kind,
// a link's target, a patched file's size) is looked at, not what files hold.
bool Holds(const Expected& e, bool contents, std::string* difference) {
  std::string link;
  if (!StaysBeneath(e.path, &link)) {
    return Differs(difference, "%s leads out of the installation through the link %s", e.path,
                   link.c_str());
  }
  struct stat st;
  const bool present = lstat(e.path, &st) == 0;
  if (!present && errno != ENOENT && errno != ENOTDIR) {
    return Differs(difference, "%s cannot be looked at: %s", e.path, std::strerror(errno));
  }
  switch (e.kind) {
    case Expected::kAbsent:
      if (present) return Differs(difference, "%s is still there; the package removes it", e.path);
      return true;
    case Expected::kAbsentOrOccupied:
      // A directory that holds something else than what the package removes stays, as it would
      // after the update; what the package removes from it is looked at by its own lines.
      if (present && !(S_ISDIR(st.st_mode) && DirectoryHoldsSomething(e.path))) {
        return Differs(difference, "%s is still there; the package removes it", e.path);
      }
      return true;
    case Expected::kItem:
      return HoldsItem(e, contents, difference);
    case Expected::kPatched:
      return HoldsPatched(e, contents, difference);
    case Expected::kLink: {
      if (!present) return Differs(difference, "%s is missing", e.path);
      if (!S_ISLNK(st.st_mode)) {
        return Differs(difference, "%s is %s, where the package puts a symbolic link", e.path,
                       KindOf(st.st_mode));
      }
      std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
      const ssize_t n = readlink(e.path, target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size() ||
          std::string(target.data(), static_cast<size_t>(n)) != e.target) {
        return Differs(difference, "%s does not link to %s", e.path, e.target);
      }
      return true;
    }
    case Expected::kDirectory:
      if (!present) return Differs(difference, "%s is missing", e.path);
      // A link to a directory serves as one (a directory moved to another disk, say).
      if (S_ISLNK(st.st_mode)) {
        struct stat followed;
        if (stat(e.path, &followed) == 0 && S_ISDIR(followed.st_mode)) return true;
      }
      if (!S_ISDIR(st.st_mode)) {
        return Differs(difference, "%s is %s, where the package makes a directory", e.path,
                       KindOf(st.st_mode));
      }
      return true;
  }
  return true;
}

}  // namespace

bool InstallationHoldsPackage(std::string* difference) {
  MallocBuffer<char> text;
  size_t size = 0;
  int status = update_archive.ReadItemBounded(kManifestName, kMaxManifestSize, &text, &size);
  if (status != STATUS_OK) {
    return Differs(difference, "the package's manifest cannot be read (status %d)", status);
  }
  // The actions point into `text`, which outlives them.
  ActionQueue queue;
  int failed_line = 0;
  status = ParseManifest(text.get(), &queue, &failed_line);
  if (status != STATUS_OK) {
    queue.DestroyAll();
    return Differs(difference, "line %d of the package's manifest cannot be read (status %d)",
                   failed_line, status);
  }
  ExpectedState state;
  for (Action* action = queue.head; action; action = action->next) {
    Expected expected{Expected::kAbsent, nullptr};
    if (ExpectationOf(action, &expected)) state.Add(expected);
  }
  // What the file system tells at once first: an installation of another release mostly shows
  // it there, before any item is decompressed.
  bool holds = true;
  for (bool contents : {false, true}) {
    for (const Expected& e : state.lines()) {
      if (holds && e.live && !Holds(e, contents, difference)) holds = false;
    }
  }
  queue.DestroyAll();
  return holds;
}
