// The versions a package is made for, as "tov release" writes them into the trusted comment of
// the package's minisign signature (the signed part of the signature file, line 3 after its
// "trusted comment: " prefix):
//
//   tov-release 1 app=APP version=VERSION kind=full
//   tov-release 1 app=APP version=VERSION base=BASE kind=delta
//
// Words are separated by one space; no other blank occurs. "tov-release" names the form and "1"
// its revision; a later revision that older readers must not misread gets another number. Each
// further word is KEY=VALUE with a key of lower-case letters, digits and "-", each key at most
// once:
//
//   app      the application's name (see AppNameProblem)
//   version  the version the package installs (see common/version.h)
//   kind     "full": the package turns any earlier installation into VERSION;
//            "delta": it turns exactly an installation of BASE into VERSION
//   base     the version a delta applies to; required for a delta, absent for a full package
//
// Readers ignore other keys, which later tools may add. "tov release" writes the keys in the
// order shown.
#pragma once

#include <cstddef>

#include "common/version.h"

constexpr size_t kMaxAppNameSize = 64;

enum class ReleaseKind { kFull, kDelta };

struct ReleaseComment {
  ReleaseKind kind = ReleaseKind::kFull;
  char app[kMaxAppNameSize + 1] = {};
  char version[kMaxVersionSize + 1] = {};
  char base[kMaxVersionSize + 1] = {};  // empty for a full package
};

// Why `name` (NUL-terminated) is not an application name, as a phrase that follows the name in a
// message; nullptr when it is one. A name is 1 to kMaxAppNameSize letters, digits and the
// characters . _ + -, starting with a letter or a digit.
const char* AppNameProblem(const char* name);

// Writes the comment's text, NUL-terminated, into `out` (`size` bytes). False, with `out`
// holding an empty string, when a field is not valid or the text does not fit.
bool FormatReleaseComment(const ReleaseComment& comment, char* out, size_t size);

// Reads the `size` bytes of `text` (as in MinisignSignature::trusted_comment) into `comment`.
// False when the text is not a release comment of revision 1, with `why` pointing to the reason,
// a static phrase ("names no version").
bool ParseReleaseComment(const char* text, size_t size, ReleaseComment* comment,
                         const char** why);
