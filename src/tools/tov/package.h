// Building update packages, shared by tov package and tov release: the plan of manifest lines
// that turns an installation equal to one tree into another tree, the items of those lines, the
// archive, and the proof that the archive does what the plan says.
//
// The steps, in order: MakePlan; FindSharedPairs; MakeItem for every add and patch line that is
// not shared (in any order, from any threads); ShareItems; WriteArchive; Prove. MakeItems runs
// the middle three with a thread pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/item_codec.h"
#include "tools/tov/tool_util.h"

namespace tov {

enum class LineKind { kRemove, kPatch, kAdd, kLink, kDir, kPatchFrom };

// Whether lines of `kind` carry an archive item (adds and patches do; removes, links and
// directories do not).
inline bool CarriesItem(LineKind kind) {
  return kind == LineKind::kPatch || kind == LineKind::kAdd || kind == LineKind::kPatchFrom;
}

// A file's path with its version-like parts taken out: in each component, every run of digits,
// dots, dashes and underscores that holds a digit becomes one "#" ("lib/libfoo.so.1.2.3" and
// "lib/libfoo.so.1.3" are both "lib/libfoo.so#", "app-1.4.jar" is "app#jar"). A file that the new
// tree adds is patched from one that it removes when both have the same stem.
std::string VersionStem(const std::string& path);

// A patch from a renamed file is kept only while it is smaller than this share of the whole new
// file's item, in percent: below that, what it saves is worth the dependence on the old file.
constexpr uint64_t kRenamePatchPercent = 70;

// One manifest line and the item it needs.
struct PackageLine {
  LineKind kind;
  std::string path;
  std::string item_name;                 // the link's target for a link; empty for a remove
  uint32_t flags = 0;                    // the item's flags
  std::vector<unsigned char> item;       // the item's stored bytes
  bool patch_candidate = false;          // content changed, bits unchanged: try a patch
  // A "patch-from" line: the old tree's file it is patched from. On an add line, before MakeItem
  // decides, a removed file of the same version stem to try a patch from (the line becomes a
  // "patch-from" if the patch is small enough, and stays an add otherwise).
  std::string from{};
  const PackageLine* same_as = nullptr;  // an earlier line with the same old and new content
  // The "-over" form of a remove, add, link or dir line: whatever of the application's own stands
  // at the path goes, whatever its kind (a directory in the way of a file, a file in the way of a
  // directory, a directory that the new tree no longer has).
  bool over = false;
};

struct PackagePlan {
  // Whether MakePlan pairs renamed files for "patch-from" lines (off for updaters that predate
  // them).
  bool pair_renamed = true;
  std::vector<PackageLine> lines;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Compares the two trees and decides every manifest line (items are filled in later). With
// `full`, every file, link and directory of the new tree is put in place by an "-over" line, so
// that the package turns any earlier installation into the new tree whatever stands at its paths,
// and whatever the old tree has that the new one lacks is removed by "remove-over". A path whose
// kind changes between a directory and a file or link is carried by "-over" lines in a delta too,
// and a directory that vanishes by "remove-over". Removals come first, the deepest first. A file
// that a delta adds is paired with one that it removes when their paths have the same version
// stem (VersionStem) and their sizes are alike (`from`), for MakeItem to try a patch; a full
// package, or a plan without pair_renamed, never pairs. False when something cannot be carried; the reasons are in plan->errors,
// one per path.
bool MakePlan(const std::string& old_dir, const Tree& old_tree, const std::string& new_dir,
              const Tree& new_tree, bool full, PackagePlan* plan);

// Finds changed files whose old and new contents both equal those of an earlier changed file
// (copies of one program, say): they take the earlier file's decision and, for a patch, its
// item. The lines must not move in memory afterwards.
void FindSharedPairs(const std::string& old_dir, const std::string& new_dir, PackagePlan* plan);

// The weight of MakeItem on `line` for a tools::MemoryGate: the bytes of the files it reads (the
// new file, and the old one it is diffed against), which its memory follows.
uint64_t ItemWeight(const std::string& old_dir, const std::string& new_dir,
                    const PackageLine& line);

// Small files are made together, whatever the heaviest weighs, up to this weight.
constexpr uint64_t kGateFloor = uint64_t{64} << 20;
// The weight of the lines made at once for a plan whose heaviest line weighs `heaviest`: a
// quarter more than that, so that memory follows the largest file and not the update, or
// kGateFloor for many small files.
uint64_t GateLimit(uint64_t heaviest);

// Whether MakeItem has to run for `line`: an add or patch line that shares no earlier item.
bool NeedsItem(const PackageLine& line);

// Fills the item of one add or patch line in the codecs of `codec` (per item the smallest of
// them). A changed file is diffed first; the file itself is then compressed only as far as it
// takes to see whether it beats the compressed patch, and the line becomes an add if it does:
// a patch item is never larger than the item of the whole new file. An add line with a file to
// try (`from`) is diffed against that file and becomes a "patch-from" line when the compressed
// patch is below kRenamePatchPercent of the whole file's item. Lines of one plan may be made on
// several threads at once. Memory: the generator's on the pair (GenerateDiffItemInPlace), then
// the new file, the patch item and the compressor of the whole file, which for xz (a dictionary
// as large as the file, at the strongest preset) takes about 11 times the file: the most.
int MakeItem(const std::string& old_dir, const std::string& new_dir, CodecChoice codec,
             PackageLine* line, std::string* error);

// Gives the shared lines the decision and item of the line they copy, once every item is made,
// and names the patch items so that no two items share a name.
void ShareItems(PackagePlan* plan);

// FindSharedPairs, MakeItem for every line on `jobs` threads (largest files first, with a
// progress bar on a terminal; the lines made at once weigh, by ItemWeight, at most GateLimit),
// ShareItems. False with the reasons in plan->errors.
bool MakeItems(const std::string& old_dir, const std::string& new_dir, CodecChoice codec,
               int jobs, PackagePlan* plan);

// The manifest of the plan, headed by "# update package written by <writer>". The "patch-from"
// lines come first, before any line removes or replaces the files they read; the others follow
// in the plan's order.
std::string ManifestText(const PackagePlan& plan, const std::string& writer);

// Writes the archive next to its final path and renames it into place once complete; the
// manifest is compressed in the codecs of `codec` too.
bool WriteArchive(const std::string& path, const std::string& manifest, CodecChoice codec,
                  const PackagePlan& plan, std::string* error);

// Applies the package at `archive_path` to the installation `install` in place, with the
// updater's own code (`shown_as` names the installation in errors). The same limits as Prove:
// one at a time, and it changes the working directory while it runs.
bool ApplyInto(const std::string& install, const std::string& archive_path,
               const std::string& shown_as, std::string* error);

// Compares the tree at `install` with NEW_DIR (scanned as `new_tree`): the same files with the
// same content and permission bits, the same links and directories. Each difference goes to
// *problems; false only when `install` cannot be read.
bool SameAsTree(const std::string& install, const std::string& new_dir, const Tree& new_tree,
                std::vector<std::string>* problems, std::string* error);

// Applies the package to a scratch copy of OLD_DIR with the updater's own code and compares the
// result with NEW_DIR: the same files with the same content and permission bits. It changes the
// process's working directory and uses the updater's global state while it runs, so
// one proof runs at a time and nothing else in the process may depend on them meanwhile.
bool Prove(const std::string& old_dir, const Tree& old_tree, const std::string& new_dir,
           const Tree& new_tree, const std::string& archive_path, std::string* error);

}  // namespace tov
