// Release versions: which texts are versions, and their order.
//
// A version is written as Debian writes package versions, and ordered as "dpkg --compare-versions"
// orders them:
//
//   version  = [epoch ":"] upstream ["-" revision]
//   epoch    = 1 to 9 decimal digits (a missing epoch is 0)
//   upstream = a digit, then letters, digits and the characters . + ~ -
//   revision = letters, digits and the characters . + ~ (after the last "-"; not empty)
//
// at most kMaxVersionSize characters in all, printable ASCII without blanks, "=", "/" or quotes.
// So 1.9 < 1.10, 2.0~rc1 < 2.0 < 2.0+fix1 < 2.0.1 < 1:0.5, and 1.0 = 1.00 = 0:1.0 = 1.0-0: texts
// that differ can be the same version.
#pragma once

#include <cstddef>

constexpr size_t kMaxVersionSize = 64;

// Why `text` (NUL-terminated) is not a version, as a phrase that follows the text in a message
// ("... is empty"); nullptr when it is one.
const char* VersionProblem(const char* text);

// Compares two versions: negative when `a` is older than `b`, 0 when they are the same version,
// positive when `a` is newer; the result is -1, 0 or 1. Versions that VersionProblem accepts are
// ordered exactly as dpkg orders them; any other texts are compared by the same rules, without
// failing.
int CompareVersions(const char* a, const char* b);
