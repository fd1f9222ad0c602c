#include "common/version.h"

#include <cstring>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A text range [begin, end).
struct Span {
  const char* begin;
  const char* end;
};

// dpkg's weight of one character in the non-digit parts of a version: "~" before the end of the
// part, the end before letters, letters before every other character.
int Order(const char* p, const char* end) {
  if (p == end) return 0;
  char c = *p;
  if (IsDigit(c)) return 0;
  if (IsLetter(c)) return static_cast<unsigned char>(c);
  if (c == '~') return -1;
  return static_cast<unsigned char>(c) + 256;
}

// dpkg's comparison of an upstream part or a revision: alternating runs of non-digits (compared
// character by character by Order) and digits (compared as numbers of any length).
int CompareParts(Span a, Span b) {
  const char *p = a.begin, *q = b.begin;
  while (p != a.end || q != b.end) {
    while ((p != a.end && !IsDigit(*p)) || (q != b.end && !IsDigit(*q))) {
      int x = Order(p, a.end), y = Order(q, b.end);
      if (x != y) return x - y;
      if (p != a.end) ++p;
      if (q != b.end) ++q;
    }
    while (p != a.end && *p == '0') ++p;
    while (q != b.end && *q == '0') ++q;
    int first_difference = 0;
    while (p != a.end && q != b.end && IsDigit(*p) && IsDigit(*q)) {
      if (!first_difference) first_difference = *p - *q;
      ++p;
      ++q;
    }
    if (p != a.end && IsDigit(*p)) return 1;
    if (q != b.end && IsDigit(*q)) return -1;
    if (first_difference) return first_difference;
  }
  return 0;
}

// Compares two epochs as numbers of any length (texts that are not numbers compare by their
// characters once leading zeros are gone, so nothing overflows).
int CompareEpochs(Span a, Span b) {
  while (a.begin != a.end && *a.begin == '0') ++a.begin;
  while (b.begin != b.end && *b.begin == '0') ++b.begin;
  size_t m = static_cast<size_t>(a.end - a.begin), n = static_cast<size_t>(b.end - b.begin);
  if (m != n) return m < n ? -1 : 1;
  return m == 0 ? 0 : std::memcmp(a.begin, b.begin, m);
}

struct Parts {
  Span epoch, upstream, revision;
};

// Splits as dpkg does: the epoch before the first ":", the revision after the last "-".
Parts Split(const char* text) {
  const char* end = text + std::strlen(text);
  const char* colon = std::strchr(text, ':');
  Parts parts;
  parts.epoch = colon ? Span{text, colon} : Span{text, text};
  const char* start = colon ? colon + 1 : text;
  const char* hyphen = nullptr;
  for (const char* p = start; p != end; ++p) {
    if (*p == '-') hyphen = p;
  }
  parts.upstream = Span{start, hyphen ? hyphen : end};
  parts.revision = hyphen ? Span{hyphen + 1, end} : Span{end, end};
  return parts;
}

int Sign(int value) { return value < 0 ? -1 : value > 0 ? 1 : 0; }

}  // namespace

const char* VersionProblem(const char* text) {
  size_t size = std::strlen(text);
  if (size == 0) return "is empty";
  if (size > kMaxVersionSize) return "is longer than 64 characters";
  const char* start = text;
  const char* colon = std::strchr(text, ':');
  if (colon) {
    size_t digits = static_cast<size_t>(colon - text);
    for (const char* p = text; p != colon; ++p) {
      if (!IsDigit(*p)) digits = 0;
    }
    if (digits == 0 || digits > 9) {
      return "has an epoch that is not 1 to 9 digits before its \":\"";
    }
    start = colon + 1;
  }
  for (const char* p = start; *p; ++p) {
    if (!IsDigit(*p) && !IsLetter(*p) && !std::strchr(".+~-", *p)) {
      return "holds a character other than letters, digits, \".\", \"+\", \"~\" and \"-\" "
             "(and one \":\" after an epoch)";
    }
  }
  if (!IsDigit(*start)) return "does not start with a digit (after its epoch)";
  if (text[size - 1] == '-') return "ends in \"-\": its revision is empty";
  return nullptr;
}

int CompareVersions(const char* a, const char* b) {
  Parts x = Split(a), y = Split(b);
  int result = CompareEpochs(x.epoch, y.epoch);
  if (result == 0) result = CompareParts(x.upstream, y.upstream);
  if (result == 0) result = CompareParts(x.revision, y.revision);
  return Sign(result);
}
