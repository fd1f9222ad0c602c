// package: the update package that turns an installation equal to OLD_DIR into NEW_DIR, and the
// proof that it does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "archive/item_codec.h"
#include "archive/tov_writer.h"
#include "archive/update_archive.h"
#include "common/contract.h"
#include "common/guards.h"
#include "common/status.h"
#include "manifest/apply_manifest.h"
#include "manifest/backup.h"
#include "manifest/journal.h"
#include "patch/patch_format.h"
#include "run/log.h"
#include "run/shared_state.h"
#include "tools/common/memory_gate.h"
#include "tools/common/parallel_for.h"
#include "tools/diff/bzip2_blocks.h"
#include "tools/diff/diff_generator.h"
#include "tools/tov/commands.h"
#include "tools/tov/package.h"
#include "tools/tov/tool_util.h"

namespace tov {
namespace {

// Compares two directory trees, writes the difference as an update package and tests that package
// before it takes its place. Control runs from PackageCommand through scanning both trees,
// MakePlan, MakeItems, ManifestText, WriteArchive and Prove to the final rename. The PackagePlan
// is what the steps share: planning fills its lines, item making settles each line's kind, item
// and item name, and only then can the manifest and the archive be written. Lines point at one
// another through same_as, so the vector of lines must not grow or be reordered once items are
// being made. The proof runs the updater's code in this process, with its global state and the
// working directory.
const char kPackageUsage[] =
    "usage: tov package [--full] [--no-proof] [--no-patch-from] [--codec CODEC] [-j JOBS]\n"
    "                   OLD_DIR NEW_DIR OUT_DIR\n"
    "  Writes OUT_DIR/update.tov, whose manifest turns an installation equal to OLD_DIR into\n"
    "  NEW_DIR: new files are added, vanished files removed, changed files patched when the\n"
    "  compressed patch is smaller than the compressed file and added otherwise; a file whose\n"
    "  permission bits change is added; symbolic links and empty directories are created,\n"
    "  replaced and removed. A new file whose name differs from a vanished one's only in its\n"
    "  version (libfoo.so.1.2 -> libfoo.so.1.3, app-1.4.jar -> app-1.5.jar) is patched from\n"
    "  it by a patch-from line when the patch is well below the compressed file (updaters older\n"
    "  than that line refuse it, status 5, before changing anything).\n"
    "  Then applies the package to a scratch copy of OLD_DIR with the\n"
    "  updater's own code and checks the result against NEW_DIR; only a package that passes\n"
    "  replaces OUT_DIR/update.tov (and an old OUT_DIR/update.tov.minisig is removed with it).\n"
    "  --full      add every file of NEW_DIR, so the package does not depend on old contents\n"
    "  --no-proof  skip the check\n"
    "  --no-patch-from  add renamed files whole (for updaters older than patch-from lines)\n"
    "  --codec C   compress items with C: bzip2 (the default, read by every updater), xz or\n"
    "              zstd (read by updaters that know them; zstd decodes fastest), or smallest:\n"
    "              per item the smallest of the three (equal sizes: the faster decoder)\n"
    "  -j JOBS     files diffed at once (default: all cores)\n"
    "  A path that turns from a directory into a file or link is carried by an add-over or\n"
    "  link-over line, a directory that vanishes by remove-over (it goes once it holds nothing\n"
    "  but what the update removed); a full package uses the -over lines throughout, so that\n"
    "  it replaces whatever of the application's own stands at its paths. Updaters older than\n"
    "  these lines refuse them (status 5) before changing anything.\n"
    "  Special files (devices, FIFOs, sockets) that differ cannot be carried: they are refused.\n";

// The return value says whether both files could be read, and `*same` whether they are equal. On a
// failed read `*same` keeps the caller's value.
bool SameContent(const std::string& a, const std::string& b, bool* same) {
  std::vector<unsigned char> x, y;
  if (!ReadWholeFile(a, &x)) return false;
  if (!ReadWholeFile(b, &y)) return false;
  *same = x == y;
  return true;
}

// Whether anything lies below directory `dir` in `tree`.
bool HasEntryBelow(const Tree& tree, const std::string& dir) {
  // The slash keeps a sibling such as "lib-old" from counting as content of "lib". As the tree is
  // sorted by path, the first key not below "lib/" is either an entry under it or proof that there
  // is none.
  const std::string prefix = dir + "/";
  auto it = tree.lower_bound(prefix);
  return it != tree.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// Whether every directory above `path` is a directory in `tree`, or not there at all: a file put
// at `path` then needs no line of the plan to clear its way.
bool WayIsClear(const Tree& tree, const std::string& path) {
  // Looks at each proper prefix that ends before a slash, not at the path itself: for "a/b/c"
  // these are "a" and "a/b".
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    auto it = tree.find(path.substr(0, slash));
    if (it != tree.end() && it->second.kind != TreeEntry::kDirectory) return false;
  }
  return true;
}

// Pairs the files that `adds` puts where the old tree had nothing with the files that `removes`
// removes, by version stem: each added file, in path order, takes the removed file of its stem
// whose size is nearest its own (on a tie, the one whose path sorts last, as the removals are
// ordered), within a factor of two, that no added file took before it. The result depends on the
// trees only.
void PairRenamedFiles(const Tree& old_tree, const Tree& new_tree,
                      const std::vector<PackageLine>& removes, std::vector<PackageLine>* adds) {
  // `path` points into the caller's `removes`, which must stay unmoved while the groups are in
  // use.
  struct Removed {
    const std::string* path;
    uint64_t size;
    bool taken;
  };
  std::map<std::string, std::vector<Removed>> by_stem;
  for (const PackageLine& l : removes) {
    auto o = old_tree.find(l.path);
    // Only a plain remove of a non-empty regular file below the diff limit can be a source.
    // Symbolic links have no content to patch from, and directories leave by "over" lines.
    if (l.kind != LineKind::kRemove || l.over || o == old_tree.end() ||
        o->second.kind != TreeEntry::kFile || o->second.size == 0 ||
        o->second.size >= kDiffInputLimit) {
      continue;
    }
    by_stem[VersionStem(l.path)].push_back({&l.path, o->second.size, false});
  }
  if (by_stem.empty()) return;
  for (PackageLine& l : *adds) {
    // ManifestText puts patch-from lines ahead of the removes, so nothing has been cleared away
    // when they run. The target must therefore be absent from the old tree and have no file or
    // link standing where one of its directories belongs.
    if (l.kind != LineKind::kAdd || l.over || old_tree.count(l.path) ||
        !WayIsClear(old_tree, l.path)) {
      continue;
    }
    auto group = by_stem.find(VersionStem(l.path));
    if (group == by_stem.end()) continue;
    // `at` finds the path because MakePlan makes kAdd lines only from entries of this tree.
    const uint64_t size = new_tree.at(l.path).size;
    if (size == 0 || size >= kDiffInputLimit) continue;
    Removed* best = nullptr;
    uint64_t best_distance = 0;
    for (Removed& r : group->second) {
      // For a new file of 100 bytes, sources from 50 to 200 bytes pass.
      if (r.taken || r.size > 2 * size || size > 2 * r.size) continue;
      const uint64_t distance = r.size > size ? r.size - size : size - r.size;
      // The strict comparison keeps the earlier of two equally near sources. For a size of 100,
      // removed files of 90 and 110 bytes are both 10 away, and the one listed first in `removes`
      // wins.
      if (!best || distance < best_distance) {
        best = &r;
        best_distance = distance;
      }
    }
    if (!best) continue;
    best->taken = true;
    // The line stays a kAdd. A non-empty `from` merely marks it for a trial patch, and MakeItem
    // decides whether it becomes a patch-from line. The path is copied, as `removes` is moved from
    // later.
    l.from = *best->path;
  }
}

std::string Describe(TreeEntry::Kind kind) {
  switch (kind) {
    case TreeEntry::kFile: return "a file";
    case TreeEntry::kDirectory: return "a directory";
    case TreeEntry::kSymlink: return "a symbolic link";
    case TreeEntry::kOther: return "a special file";
  }
  return "?";
}

}  // namespace

// Replaces each run of digits, dots, hyphens and underscores that holds a digit with one '#'.
// "libfoo.so.1.2" and "libfoo.so.1.3" both give "libfoo.so#", and "app-1.4.jar" gives "app#jar",
// since the dot after the 4 belongs to the run. A run without a digit is kept, so "a-b" and "a_b"
// differ. Slashes end a run, so the directories count too: "v1/x" and "v2/x" share the stem
// "v#/x".
std::string VersionStem(const std::string& path) {
  auto versionish = [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  };
  std::string stem;
  // The loop header has no step: the letter branch moves on by one character, and a run moves `i`
  // to its end.
  for (size_t i = 0; i < path.size();) {
    if (!versionish(path[i])) {
      stem += path[i++];
      continue;
    }
    size_t end = i;
    bool digit = false;
    for (; end < path.size() && versionish(path[end]); ++end) {
      if (path[end] >= '0' && path[end] <= '9') digit = true;
    }
    if (digit) {
      stem += '#';
    } else {
      stem.append(path, i, end - i);
    }
    i = end;
  }
  return stem;
}

// Collects the problems in `plan->errors` instead of stopping at the first, so that one run
// reports them together. Lines are appended even when it returns false, and such a plan must not
// be used. Each path of the new tree is judged against the old entry of the same path; a second
// pass handles what vanished.
bool MakePlan(const std::string& old_dir, const Tree& old_tree, const std::string& new_dir,
              const Tree& new_tree, bool full, PackagePlan* plan) {
  std::vector<PackageLine> removes, patches, adds;
  // A candidate starts as a patch line and can still turn into an add in MakeItem. `over` is
  // dropped for it, since patch lines have no such form.
  auto add_line = [&](const std::string& path, const TreeEntry& e, bool candidate, bool over) {
    PackageLine line{candidate ? LineKind::kPatch : LineKind::kAdd, path, path, e.mode, {},
                     candidate};
    line.over = over && !candidate;
    (candidate ? patches : adds).push_back(std::move(line));
  };
  auto over_line = [](LineKind kind, const std::string& path, const std::string& name) {
    PackageLine line{kind, path, name, 0, {}, false};
    line.over = true;
    return line;
  };

  for (const auto& [path, n] : new_tree) {
    std::string why;
    auto o = old_tree.find(path);
    const TreeEntry* old_entry = o == old_tree.end() ? nullptr : &o->second;
    if (n.kind == TreeEntry::kOther) {
      if (!old_entry || old_entry->kind != TreeEntry::kOther) {
        plan->errors.push_back(path + ": " + Describe(n.kind) +
                               " is new or changed; the package format cannot carry it");
      }
      continue;
    }
    if (n.kind == TreeEntry::kSymlink) {
      // A link replaces a file or another link in place, and a directory with "link-over".
      if (!full && old_entry && old_entry->kind == TreeEntry::kSymlink &&
          old_entry->target == n.target) {
        continue;
      }
      if (!IsInstallPath(path, &why)) {
        plan->errors.push_back(path + ": the path " + why);
      } else if (!IsManifestText(n.target)) {
        plan->errors.push_back(path + ": the link's target cannot be written in a manifest line");
      } else if (old_entry && old_entry->kind == TreeEntry::kOther) {
        plan->errors.push_back(path + ": " + Describe(old_entry->kind) +
                               " becomes a symbolic link; the package format cannot carry that");
      } else if (full || (old_entry && old_entry->kind == TreeEntry::kDirectory)) {
        adds.push_back(over_line(LineKind::kLink, path, n.target));
      } else {
        // For a link the item name field holds the target; ManifestText writes it as the second
        // argument, and no archive item belongs to it.
        adds.push_back({LineKind::kLink, path, n.target, 0, {}, false});
      }
      continue;
    }
    if (n.kind == TreeEntry::kDirectory) {
      if (old_entry && old_entry->kind != TreeEntry::kDirectory &&
          old_entry->kind != TreeEntry::kFile && old_entry->kind != TreeEntry::kSymlink) {
        plan->errors.push_back(path + ": " + Describe(old_entry->kind) +
                               " becomes a directory; the package format cannot carry that");
        continue;
      }
      if (full) {
        // Every directory, so that whatever stands in its way in any installation goes.
        if (IsInstallPath(path, &why)) {
          adds.push_back(over_line(LineKind::kDir, path, ""));
        } else {
          plan->errors.push_back(path + ": the path " + why);
        }
        continue;
      }
      // A file or link that turns into a directory goes by a plain remove, which precedes the
      // adds. From old "a" to new "a/b" this gives a remove of "a", then an add of "a/b".
      if (old_entry && old_entry->kind != TreeEntry::kDirectory) {
        removes.push_back({LineKind::kRemove, path, "", 0, {}, false});
      }
      // A directory that holds nothing is created by a line of its own; the others come with
      // what they hold.
      if ((!old_entry || old_entry->kind != TreeEntry::kDirectory) && !HasEntryBelow(new_tree, path)) {
        if (IsInstallPath(path, &why)) {
          adds.push_back({LineKind::kDir, path, "", 0, {}, false});
        } else {
          plan->errors.push_back(path + ": the path " + why);
        }
      }
      continue;
    }
    // A regular file in NEW_DIR.
    if (!IsInstallPath(path, &why)) {
      plan->errors.push_back(path + ": the path " + why);
      continue;
    }
    // WriteArchive stores the manifest under this name, and an added file's item bears its path,
    // so the two would collide.
    if (path == kManifestName) {
      plan->errors.push_back(path + ": a file at the top with the manifest's item name cannot be "
                             "added");
      continue;
    }
    if (old_entry && old_entry->kind == TreeEntry::kOther) {
      plan->errors.push_back(path + ": " + Describe(old_entry->kind) +
                             " becomes a file; the package format cannot carry that");
      continue;
    }
    const bool replaces_directory = old_entry && old_entry->kind == TreeEntry::kDirectory;
    // These files are carried whole: a full package must not rely on old content, and in the other
    // cases there is no regular file to patch. Only a full package or a directory in the way calls
    // for the "over" form.
    if (full || replaces_directory || !old_entry || old_entry->kind == TreeEntry::kSymlink) {
      add_line(path, n, false, full || replaces_directory);
      continue;
    }
    bool same = false;
    // Files of different sizes are not read at all; `same` stays false and they count as changed.
    if (old_entry->size == n.size &&
        !SameContent(old_dir + "/" + path, new_dir + "/" + path, &same)) {
      plan->errors.push_back(Cant("read", path));
      continue;
    }
    if (same && old_entry->mode == n.mode) continue;  // unchanged
    // Only changed content with unchanged permission bits makes a patch candidate. A file that
    // goes from 0644 to 0755 is added whole even with equal bytes, and its item's flags carry the
    // new mode.
    add_line(path, n, !same && old_entry->mode == n.mode, false);
  }

  for (const auto& [path, o] : old_tree) {
    // Paths in both trees were settled above, including those whose kind changed.
    if (new_tree.count(path)) continue;
    std::string why;
    switch (o.kind) {
      case TreeEntry::kFile:
      case TreeEntry::kSymlink:
      case TreeEntry::kDirectory:
        if (!IsInstallPath(path, &why)) {
          // Each file below a vanished directory has its own remove line, which sorts ahead of the
          // directory's.
          plan->errors.push_back(path + ": the path " + why);
        } else if (full || o.kind == TreeEntry::kDirectory) {
          // A directory goes once it holds nothing but what the update removed.
          removes.push_back(over_line(LineKind::kRemove, path, ""));
        } else {
          removes.push_back({LineKind::kRemove, path, "", 0, {}, false});
        }
        break;
      default:
        plan->errors.push_back(path + ": " + Describe(o.kind) +
                               " vanishes; the package format cannot remove it");
    }
  }

  // Removes first, so a file that becomes a directory is gone before files are added below it,
  // and the deepest first, so that a directory has lost what it holds before its own turn.
  std::sort(removes.begin(), removes.end(),
            [](const PackageLine& a, const PackageLine& b) { return a.path > b.path; });
  // Pairing comes after the sort, whose order settles its ties, and before the lines are moved out
  // below, as it keeps pointers into `removes`. A full package may not depend on old files and so
  // skips it.
  if (!full && plan->pair_renamed) PairRenamedFiles(old_tree, new_tree, removes, &adds);
  for (auto* group : {&removes, &patches, &adds}) {
    for (PackageLine& l : *group) plan->lines.push_back(std::move(l));
  }
  return plan->errors.empty();
}

namespace {

// Shows "[####    ] done/total files" on a terminal; nothing otherwise.
class Progress {
 public:
  // The first drawing shows an empty bar before any file is done.
  explicit Progress(size_t total) : total_(total), tty_(isatty(STDERR_FILENO) == 1) { Draw(); }
  void Step() {
    // Workers call Step at the same time; the lock guards both the count and the output of the
    // bar. Draw relies on its caller for this, and the constructor runs before other threads can
    // see the object.
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    Draw();
  }
  ~Progress() {
    // The bar is redrawn in place after a carriage return, so a line end is owed once it is
    // finished.
    if (tty_ && total_) std::fputs("\n", stderr);
  }

 private:
  void Draw() {
    if (!tty_ || !total_) return;
    // Integer arithmetic: 7 of 20 files fill 30 * 7 / 20 = 10 places. Step may be called at most
    // `total_` times, or `width - filled` below would wrap around.
    const size_t width = 30, filled = width * done_ / total_;
    std::fprintf(stderr, "\r[%s%s] %zu/%zu files", std::string(filled, '#').c_str(),
                 std::string(width - filled, ' ').c_str(), done_, total_);
  }
  std::mutex mutex_;
  size_t total_, done_ = 0;
  bool tty_;
};

}  // namespace

// A line with same_as is served by the line it points to; ShareItems fills it in afterwards.
bool NeedsItem(const PackageLine& line) { return CarriesItem(line.kind) && !line.same_as; }

// Makes the item for one line and settles the line's kind. Where there is an old file to patch
// from, the patch is made first and its size bounds the compression of the whole file; the smaller
// result is kept. MakeItems runs it on several threads: it writes only to its own line and
// `error`, and must not look at other lines. The patch's item name is left to ShareItems, because
// it depends on the final kinds of all lines.
int MakeItem(const std::string& old_dir, const std::string& new_dir, CodecChoice codec,
             PackageLine* line, std::string* error) {
  std::vector<unsigned char> new_data;
  if (!ReadWholeFile(new_dir + "/" + line->path, &new_data)) {
    *error = Cant("read", new_dir + "/" + line->path);
    return STATUS_READ_ERROR;
  }
  std::vector<unsigned char> patch_item;
  // Without a patch there is nothing to beat, so the whole file's item has no bound.
  size_t limit = SIZE_MAX;
  // PairRenamedFiles leaves this combination, an add with a source, as its mark.
  const bool renamed = line->kind == LineKind::kAdd && !line->from.empty();
  if (line->patch_candidate || renamed) {
    const std::string old_path = old_dir + "/" + (renamed ? line->from : line->path);
    std::vector<unsigned char> old_data;
    if (!ReadWholeFile(old_path, &old_data)) {
      *error = Cant("read", old_path);
      return STATUS_READ_ERROR;
    }
    ItemCodec patch_codec;
    int status = GenerateDiffItemInPlace(old_data.data(), old_data.size(), new_data.data(),
                                         new_data.size(), codec, &patch_item, &patch_codec,
                                         nullptr);
    if (status != STATUS_OK) {
      *error = "can't diff " + line->path + ": " + StatusMeaning(status);
      return status;
    }
    // A patch from another file must be clearly smaller than the file: the whole file's item
    // wins unless it is at least 100/kRenamePatchPercent times the patch.
    limit = renamed ? patch_item.size() * 100 / kRenamePatchPercent : patch_item.size();
  }
  // The whole file in the same codecs, compressed only as far as it can still beat the patch.
  bool fits = false;
  // `fits` tells which item won. For a renamed file the bound is wider than the patch: were
  // kRenamePatchPercent 80, a patch of 800 bytes would give 800 * 100 / 80 = 1000, and a
  // whole-file item within that bound would be preferred.
  ItemCodec file_codec;
  int status = CompressFileItem(codec, new_data.data(), new_data.size(), limit, &line->item,
                                &file_codec, &fits);
  if (status != STATUS_OK) {
    *error = "can't compress " + line->path + ": " + StatusMeaning(status);
    return status;
  }
  if (!fits) {
    line->item.swap(patch_item);  // the patch is smaller
    // A patch candidate has the kind kPatch from the start, so only the renamed file needs a
    // change here.
    if (renamed) line->kind = LineKind::kPatchFrom;
  } else if (renamed) {
    // With `from` empty the line is an ordinary add again, and the removed file is simply removed.
    line->from.clear();  // an add after all
  } else if (line->patch_candidate) {
    line->kind = LineKind::kAdd;
    line->item_name = line->path;
  }
  return STATUS_OK;
}

// Finds patch candidates whose old and new contents both equal those of an earlier candidate, and
// points them at it through same_as, so that the pair is diffed once. It must run before the work
// list is made, as NeedsItem looks at same_as. Adds and renamed files are not considered.
void FindSharedPairs(const std::string& old_dir, const std::string& new_dir, PackagePlan* plan) {
  // Only the checksums and sizes wait: a pair whose checksums match an earlier one's is compared
  // by reading both again, so that at most two pairs are in memory, however large the update.
  struct Seen {
    PackageLine* line;
    size_t old_size, new_size;
  };
  std::map<std::pair<uint32_t, uint32_t>, std::vector<Seen>> seen;  // by the two checksums
  std::vector<unsigned char> old_data, new_data, earlier_old, earlier_new;
  for (PackageLine& l : plan->lines) {
    if (!l.patch_candidate) continue;
    // The buffers are declared outside the loop and refilled for each line. The size test comes
    // before the checksums, so files at or above the limit are left out of the search.
    if (!ReadWholeFile(old_dir + "/" + l.path, &old_data) ||
        !ReadWholeFile(new_dir + "/" + l.path, &new_data) ||
        old_data.size() >= kDiffInputLimit || new_data.size() >= kDiffInputLimit) {
      continue;  // MakeItem reports it
    }
    auto key = std::make_pair(ComputeCrc32(old_data.data(), static_cast<uint32_t>(old_data.size())),
                              ComputeCrc32(new_data.data(), static_cast<uint32_t>(new_data.size())));
    std::vector<Seen>& group = seen[key];
    for (const Seen& earlier : group) {
      // Equal checksums only nominate a pair. Sizes are compared first because that costs no
      // reading, and the bytes decide, since different contents can share a CRC-32.
      if (earlier.old_size != old_data.size() || earlier.new_size != new_data.size()) continue;
      if (ReadWholeFile(old_dir + "/" + earlier.line->path, &earlier_old) &&
          ReadWholeFile(new_dir + "/" + earlier.line->path, &earlier_new) &&
          earlier_old == old_data && earlier_new == new_data) {
        // The pointer goes into `plan->lines`, so no line may be added or moved from here on.
        l.same_as = earlier.line;
        break;
      }
    }
    // Only lines without same_as enter a group. A same_as thus leads straight to the line that
    // owns the item, never through a chain.
    if (!l.same_as) group.push_back({&l, old_data.size(), new_data.size()});
  }
}

// The limit is never below the heaviest weight, so that file can always be admitted. With a
// heaviest weight of 400 MiB it is 500 MiB, unless kGateFloor is higher; the floor lets light
// files run side by side.
uint64_t GateLimit(uint64_t heaviest) {
  return std::max(heaviest + heaviest / 4, kGateFloor);
}

// Adds up the sizes of the files MakeItem will read: 80 MB for a candidate of 50 MB patched from
// 30 MB, but 50 MB for a plain add. A file that stat cannot reach counts as nothing here, and
// MakeItem reports the failed read.
uint64_t ItemWeight(const std::string& old_dir, const std::string& new_dir,
                    const PackageLine& line) {
  uint64_t weight = 0;
  struct stat st;
  if (stat((new_dir + "/" + line.path).c_str(), &st) == 0) weight += static_cast<uint64_t>(st.st_size);
  const bool renamed = line.kind == LineKind::kAdd && !line.from.empty();
  if ((line.patch_candidate || renamed) &&
      stat((old_dir + "/" + (renamed ? line.from : line.path)).c_str(), &st) == 0) {
    weight += static_cast<uint64_t>(st.st_size);
  }
  return weight;
}

// Hands the finished items to the lines that share them and names the patch items. It needs every
// MakeItem call to be over, because only then is the kind of the line behind same_as settled.
void ShareItems(PackagePlan* plan) {
  for (PackageLine& l : plan->lines) {
    if (!l.same_as) continue;
    l.kind = l.same_as->kind;
    // When the whole file beat the patch, the sharing line becomes an add as well. An added file's
    // item is found by the file's own path, so it needs a copy under its own name. For a patch
    // nothing is copied: both lines will name one item.
    if (l.kind == LineKind::kAdd) {
      l.item_name = l.path;
      l.item = l.same_as->item;
    }
  }
  // Only now is every line's kind final: an added file's item bears the file's name, so a patch
  // item named "PATH.ktdiff" takes "~"s until no added file (a changed "a.ktdiff" beside a
  // changed "a", say) and no other patch item bears its name.
  std::set<std::string> taken{kManifestName};
  // All added names are gathered before the first patch item is named, so the outcome does not
  // depend on which line comes first.
  for (const PackageLine& l : plan->lines) {
    if (l.kind == LineKind::kAdd) taken.insert(l.item_name);
  }
  for (PackageLine& l : plan->lines) {
    // Sharing lines are passed over: a name reserved for them would have no item behind it.
    if ((l.kind != LineKind::kPatch && l.kind != LineKind::kPatchFrom) || l.same_as) continue;
    l.item_name = l.path + ".ktdiff";
    while (!taken.insert(l.item_name).second) l.item_name += "~";
  }
  // A separate pass, since it needs the names that the loop above has just settled.
  for (PackageLine& l : plan->lines) {
    if (l.kind == LineKind::kPatch && l.same_as) l.item_name = l.same_as->item_name;  // one item
  }
}

// Makes the items on up to `jobs` threads. Errors from different files are collected and the rest
// of the work goes on. After a false result some lines lack an item, so the caller must not write
// the archive.
bool MakeItems(const std::string& old_dir, const std::string& new_dir, CodecChoice codec,
               int jobs, PackagePlan* plan) {
  FindSharedPairs(old_dir, new_dir, plan);
  std::vector<PackageLine*> work;
  for (PackageLine& l : plan->lines) {
    if (NeedsItem(l)) work.push_back(&l);
  }
  // Largest first, so that one big file does not finish alone at the end.
  std::vector<std::pair<off_t, PackageLine*>> by_size;
  for (PackageLine* l : work) {
    struct stat st;
    // A file that cannot be examined sorts as size 0, and MakeItem names it in an error.
    by_size.emplace_back(stat((new_dir + "/" + l->path).c_str(), &st) == 0 ? st.st_size : 0, l);
  }
  std::stable_sort(by_size.begin(), by_size.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // `work` itself is put in the new order, because the weights and the parallel loop below share
  // its index.
  for (size_t i = 0; i < work.size(); ++i) work[i] = by_size[i].second;

  // The files diffed and compressed at once weigh at most a quarter more than the heaviest.
  std::vector<uint64_t> weights(work.size());
  uint64_t heaviest = 0;
  for (size_t i = 0; i < work.size(); ++i) {
    weights[i] = ItemWeight(old_dir, new_dir, *work[i]);
    heaviest = std::max(heaviest, weights[i]);
  }
  tools::MemoryGate gate(GateLimit(heaviest));
  Progress progress(work.size());
  std::mutex error_mutex;
  tools::ParallelFor(work.size(), static_cast<unsigned>(jobs), [&](size_t i, unsigned) {
    std::string error;
    // Taken before MakeItem reads a file and held to the end of the lambda, so both files and the
    // items made from them are covered by the gate.
    tools::GateEntry entry(gate, weights[i]);
    if (MakeItem(old_dir, new_dir, codec, work[i], &error) != STATUS_OK) {
      // Each worker owns its line, so the list of errors is the only part of the plan that needs a
      // lock.
      std::lock_guard<std::mutex> lock(error_mutex);
      plan->errors.push_back(error);
    }
    progress.Step();
  });
  // Threads finish in varying order; sorting makes the report the same from run to run.
  std::sort(plan->errors.begin(), plan->errors.end());
  ShareItems(plan);
  return plan->errors.empty();
}

// Patch-from lines come first, then the others in plan order: removes, patches, adds. Running a
// remove earlier would delete the source a patch-from line reads. Names are put between quotes
// without any escaping, which leans on the path and text checks in MakePlan.
std::string ManifestText(const PackagePlan& plan, const std::string& writer) {
  std::string text = "# update package written by " + writer + "\n";
  // A file patched from another is written while that one is still as the old release has it.
  for (const PackageLine& l : plan.lines) {
    if (l.kind != LineKind::kPatchFrom) continue;
    text += "patch-from \"" + l.item_name + "\" \"" + l.from + "\" \"" + l.path + "\"\n";
  }
  for (const PackageLine& l : plan.lines) {
    const std::string over = l.over ? "-over" : "";
    switch (l.kind) {
      case LineKind::kPatchFrom: break;
      case LineKind::kRemove: text += "remove" + over + " \"" + l.path + "\"\n"; break;
      // Lines that share a patch name the same item: where "a" and "b" changed alike, both say
      // "a.ktdiff", each with its own target.
      case LineKind::kPatch: text += "patch \"" + l.item_name + "\" \"" + l.path + "\"\n"; break;
      case LineKind::kAdd: text += "add" + over + " \"" + l.path + "\"\n"; break;
      case LineKind::kLink:
        text += "link" + over + " \"" + l.path + "\" \"" + l.item_name + "\"\n";
        break;
      case LineKind::kDir: text += "dir" + over + " \"" + l.path + "\"\n"; break;
    }
  }
  return text;
}

// Writes to a temporary name beside `path` and renames it when complete, so `path` never holds a
// half-written archive. The manifest is compressed with the chosen codec and is the first item
// added.
bool WriteArchive(const std::string& path, const std::string& manifest, CodecChoice codec,
                  const PackagePlan& plan, std::string* error) {
  std::vector<unsigned char> stored;
  ItemCodec manifest_codec;
  bool fits = false;
  int status = CompressFileItem(codec, reinterpret_cast<const unsigned char*>(manifest.data()),
                                manifest.size(), SIZE_MAX, &stored, &manifest_codec, &fits);
  if (status != STATUS_OK || !fits) {
    *error = "can't compress the manifest";
    return false;
  }
  std::string temp = path + ".partial";
  TovWriter writer;
  // The first failure is kept in `status` and turns the remaining steps into no-ops, so that one
  // branch at the end reports it and removes the temporary file.
  status = writer.Open(temp.c_str());
  if (status == STATUS_OK) status = writer.AddItem(kManifestName, stored.data(), stored.size(), 0644);
  for (const PackageLine& l : plan.lines) {
    // A shared patch is stored once, by the line that owns it. A shared add does hold its own copy
    // and is written like any other.
    bool shared_patch = l.same_as && l.kind == LineKind::kPatch;
    if (status == STATUS_OK && CarriesItem(l.kind) && !shared_patch) {
      status = writer.AddItem(l.item_name, l.item.data(), l.item.size(), l.flags);
    }
  }
  if (status == STATUS_OK) status = writer.Finish();
  if (status != STATUS_OK || rename(temp.c_str(), path.c_str()) != 0) {
    *error = status == STATUS_BAD_DATA ? "the package would exceed the format's 2 GiB limit"
                                       : Cant("write", path);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// Runs the updater on the tree at `install`, which it changes. It goes through process-wide state
// (the update archive, the log, sync_to_disk and the working directory), so nothing else that
// depends on these may run at the same time. The log and the updater's other working files go into
// a scratch directory outside the tree, where they cannot show up as differences.
bool ApplyInto(const std::string& install, const std::string& archive_path,
               const std::string& shown_as, std::string* error) {
  ScratchDir scratch("", "tov-");
  if (!scratch.ok()) {
    *error = Cant("create a scratch directory in", "$TMPDIR");
    return false;
  }
  const std::string updates = scratch.path() + "/update";
  if (mkdir(updates.c_str(), 0755) != 0) {
    *error = Cant("create", updates);
    return false;
  }
  // The archive is opened before entering the copy, so a relative path still finds it.
  if (update_archive.Open(archive_path.c_str()) != STATUS_OK) {
    *error = "can't open the package just written: " + archive_path;
    return false;
  }
  // An open descriptor leads back to the starting directory without its path having to be resolved
  // again.
  UniqueFd cwd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cwd.valid() || chdir(install.c_str()) != 0) {
    update_archive.Close();
    *error = Cant("enter", install);
    return false;
  }
  sync_to_disk = false;  // a scratch copy: nothing to keep across a power cut
  int status = OpenUpdateDirectory(updates.c_str()) ? STATUS_OK : STATUS_WRITE_ERROR;
  if (status == STATUS_OK) {
    // The update directory has to be open before the log, which is written there as update.log.
    LogOpen();
    status = ApplyManifest();
    update_transaction.End();
  }
  // The state is taken down in the same way after success and failure, before the status is looked
  // at.
  update_archive.Close();
  LogClose();
  CloseUpdateDirectory();
  sync_to_disk = true;
  // Callers may have been given relative paths such as NEW_DIR, which SameAsTree reads next, so
  // going on from the wrong directory is not possible.
  if (fchdir(cwd.get()) != 0) {
    *error = Cant("return to", "the working directory");
    return false;
  }
  if (status != STATUS_OK) {
    // The log is read now because it lies in the scratch directory, which does not outlast this
    // function; the message carries its whole text.
    std::vector<unsigned char> log;
    ReadWholeFile(updates + "/update.log", &log);
    *error = "applying the package to a copy of " + shown_as + " failed with status " +
             std::to_string(status) + " (" + StatusMeaning(status) + "); its log:\n" +
             std::string(log.begin(), log.end());
    return false;
  }
  return true;
}

// False means that the comparison could not be made; differences are no failure and go into
// `problems`. Regular files are compared by content and then mode, links by target, directories by
// kind alone.
bool SameAsTree(const std::string& install, const std::string& new_dir, const Tree& new_tree,
                std::vector<std::string>* problems, std::string* error) {
  Tree result;
  if (!ScanTree(install, &result, error)) return false;
  for (const auto& [path, n] : new_tree) {
    auto r = result.find(path);
    if (r == result.end()) {
      problems->push_back(path + " is missing");
    } else if (r->second.kind != n.kind) {
      problems->push_back(path + " is " + Describe(r->second.kind) + ", not " + Describe(n.kind));
    } else if (n.kind == TreeEntry::kFile) {
      bool same = false;
      // A file that cannot be read is listed as different, so it can never pass as equal.
      if (!SameContent(install + "/" + path, new_dir + "/" + path, &same) || !same) {
        problems->push_back(path + " has other content");
      } else if (r->second.mode != n.mode) {
        char buf[64];
        std::snprintf(buf, sizeof buf, " has mode %04o, not %04o", r->second.mode, n.mode);
        problems->push_back(path + buf);
      }
    } else if (n.kind == TreeEntry::kSymlink && r->second.target != n.target) {
      problems->push_back(path + " links elsewhere");
    }
  }
  // The loop above cannot see leftovers, such as a file the package should have removed; this one
  // finds them.
  for (const auto& [path, r] : result) {
    if (!new_tree.count(path)) problems->push_back(path + " should not be there");
  }
  return true;
}

// Copies the old tree to a scratch directory, applies the archive to the copy and compares the
// result with the new tree, so OLD_DIR itself is not changed. `error` must be empty on entry,
// because an empty text is how a failed mkdir is told from a failed copy.
bool Prove(const std::string& old_dir, const Tree& old_tree, const std::string& new_dir,
           const Tree& new_tree, const std::string& archive_path, std::string* error) {
  ScratchDir scratch("", "tov-");
  if (!scratch.ok()) {
    *error = Cant("create a scratch directory in", "$TMPDIR");
    return false;
  }
  std::string install = scratch.path() + "/install";
  if (mkdir(install.c_str(), 0755) != 0 || !CopyTree(old_dir, old_tree, install, error)) {
    // CopyTree brings its own message; mkdir brings none, so one is made here.
    if (error->empty()) *error = Cant("create", install);
    return false;
  }
  if (!ApplyInto(install, archive_path, old_dir, error)) return false;
  std::vector<std::string> problems;
  if (!SameAsTree(install, new_dir, new_tree, &problems, error)) return false;
  if (!problems.empty()) {
    *error = "the package does not turn " + old_dir + " into " + new_dir + ":";
    // Each difference gets a line, so that one run shows the full extent of a bad package.
    for (const std::string& p : problems) *error += "\n  " + p;
    return false;
  }
  return true;
}

int PackageCommand(int argc, char** argv) {
  CommandLine line;
  int done = ParseCommandLine(argc, argv, kPackageUsage,
                              {{"--full", nullptr}, {"--no-proof", nullptr},
                               {"--no-patch-from", nullptr}, {"--codec", "CODEC"}, {"-j", "JOBS"}},
                              3, 3, &line);
  if (done >= 0) return done;
  const bool full = line.Has("--full"), prove = !line.Has("--no-proof");
  CodecChoice codec = CodecChoice::kBzip2;
  if (line.Has("--codec") && !ParseCodecChoice(line.Get("--codec").c_str(), &codec)) {
    return UsageError(kPackageUsage, "unknown codec: " + line.Get("--codec"));
  }
  int jobs = tools::DefaultJobs();
  // The default number of jobs stands unless -j gives a valid one.
  if (line.Has("-j") && !tools::ParseJobs(line.Get("-j"), &jobs)) {
    return UsageError(kPackageUsage, "-j needs a whole number from 1 to 4096: " + line.Get("-j"));
  }
  const std::string &old_dir = line.words[0], &new_dir = line.words[1], &out_dir = line.words[2];

  Tree old_tree, new_tree;
  std::string error;
  if (!ScanTree(old_dir, &old_tree, &error) || !ScanTree(new_dir, &new_tree, &error)) {
    return Fail(error);
  }
  PackagePlan plan;
  // Has to be set before MakePlan, which reads it when it pairs renamed files.
  plan.pair_renamed = !line.Has("--no-patch-from");
  bool planned = MakePlan(old_dir, old_tree, new_dir, new_tree, full, &plan);
  // Warnings are shown whether or not the plan succeeded.
  for (const std::string& w : plan.warnings) Warn(w);
  if (!planned) {
    for (const std::string& e : plan.errors) Fail(e);
    return Fail("no package written: " + std::to_string(plan.errors.size()) +
                " difference(s) cannot be carried");
  }
  if (!MakeItems(old_dir, new_dir, codec, jobs, &plan)) {
    for (const std::string& e : plan.errors) Fail(e);
    return 1;
  }
  // The package takes its place only once proven: until then OUT_DIR keeps what it held. A
  // signature there belongs to the package replaced, so it goes first.
  const std::string archive_path = out_dir + "/update.tov";
  const std::string signature_path = archive_path + ".minisig";
  const std::string unproven = archive_path + ".unproven";
  // update.tov lies directly in OUT_DIR, so making its parent directories creates OUT_DIR when it
  // is absent.
  if (!MakeParentDirs(archive_path)) return Fail(Cant("create", out_dir));
  // The unproven archive is written beside its final place, which keeps the last rename within one
  // directory and lets it replace the old package in a single step.
  if (!WriteArchive(unproven, ManifestText(plan, "tov package"), codec, plan, &error)) {
    return Fail(error);
  }
  // A package that fails the proof is deleted, and the earlier package and its signature are still
  // untouched at this point.
  if (prove && !Prove(old_dir, old_tree, new_dir, new_tree, unproven, &error)) {
    unlink(unproven.c_str());
    return Fail(error + "\nno package written");
  }
  // A stop between this step and the rename leaves the old package without a signature, never a
  // new package beside a signature made for another. That there was no signature (ENOENT) is the
  // ordinary case and passes silently.
  if (unlink(signature_path.c_str()) == 0) {
    Warn("removed " + signature_path + ", the signature of the package replaced");
  } else if (errno != ENOENT) {
    const std::string why = Cant("remove the old signature", signature_path);
    unlink(unproven.c_str());
    return Fail(why);
  }
  if (rename(unproven.c_str(), archive_path.c_str()) != 0) {
    // The message is made before the clean-up, as unlink can overwrite errno.
    const std::string why = Cant("write", archive_path);
    unlink(unproven.c_str());
    return Fail(why);
  }
  return 0;
}

}  // namespace tov
