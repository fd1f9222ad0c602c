// Fuzz target: the manifest parser with its keyword table. The input is a manifest file.
//
// The text is NUL-terminated as ApplyManifest does and parsed in place into an action queue, which
// is then destroyed. The result is held to a plain reading of the manifest format, done here on
// copies of the lines: the status, and the class and every kept path of each queued action, in
// order (a failed parse keeps the actions of the lines before the failing one). Every kept path
// must also point into the text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/status.h"
#include "fuzz_support.h"
#include "manifest/action.h"
#include "manifest/apply_manifest.h"
#include "manifest/file_actions.h"
#include "patch/patch_action.h"

namespace {

// A cursor of the destructive tokenizer, over a copy of the text it walks.
struct Cursor {
  std::string text;
  size_t pos = 0;
  bool null = false;  // the tokenizer's pointer became null
};

bool IsOneOf(char c, const char* delimiters) {
  return c != '\0' && std::strchr(delimiters, c) != nullptr;
}

// The next token: delimiters are skipped, the token runs to the next delimiter, which is
// consumed; a token that runs to the end makes the cursor null.
std::optional<std::string> NextToken(const char* delimiters, Cursor* c) {
  if (c->null || c->pos >= c->text.size()) return std::nullopt;
  while (c->pos < c->text.size() && IsOneOf(c->text[c->pos], delimiters)) ++c->pos;
  if (c->pos == c->text.size()) return std::nullopt;
  const size_t start = c->pos;
  while (c->pos < c->text.size() && !IsOneOf(c->text[c->pos], delimiters)) ++c->pos;
  std::string token = c->text.substr(start, c->pos - start);
  if (c->pos < c->text.size()) {
    ++c->pos;
  } else {
    c->null = true;
  }
  return token;
}

// Whether `path` ends in a name the updater's backups take: ".zel-backup", or ".zel-backup."
// followed by digits.
bool IsBackupName(const std::string& path) {
  const std::string suffix = ".zel-backup";
  size_t end = path.size();
  size_t digits = end;
  while (digits > 0 && path[digits - 1] >= '0' && path[digits - 1] <= '9') --digits;
  if (digits < end && digits > 0 && path[digits - 1] == '.') end = digits - 1;
  auto ends_with_suffix = [&](size_t at) {
    return at >= suffix.size() && path.compare(at - suffix.size(), suffix.size(), suffix) == 0;
  };
  return ends_with_suffix(path.size()) || (end != path.size() && ends_with_suffix(end));
}

bool InstallPathOk(const std::string& path) {
  if (!path.empty() && path[0] == '/') return false;
  if (path.size() + 11 >= 1024) return false;  // ".zel-backup" must fit in 1024 bytes with NUL
  if (IsBackupName(path) || path == ".updater-journal" || path == ".updater-version") {
    return false;  // the updater's own names
  }
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (path.compare(start, slash == std::string::npos ? std::string::npos : slash - start,
                     "..") == 0) {
      return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

enum class Kind { kRemove, kAdd, kPatch, kAddIf, kPatchIf, kLink, kDir, kPatchFrom };

struct Expected {
  Kind kind;
  bool over;               // the "-over" form of remove, add, link or dir
  std::string test_file;   // add-if, patch-if
  std::string patch_name;  // patch, patch-if, patch-from; the target of a link
  std::string file;
  std::string from = {};   // patch-from: the file it reads
};

// Reads the arguments of one line the way the action classes do. STATUS_OK or
// STATUS_SYNTAX_ERROR.
int ParseArguments(Kind kind, Cursor* args, Expected* out) {
  auto token = [&](std::string* into) {
    std::optional<std::string> t = NextToken("\"", args);
    if (t) *into = *t;
    return t.has_value();
  };
  std::string separator;
  if (kind == Kind::kAddIf || kind == Kind::kPatchIf) {
    if (!token(&out->test_file) || !token(&separator)) return STATUS_SYNTAX_ERROR;
  }
  if (kind == Kind::kPatch || kind == Kind::kPatchIf || kind == Kind::kPatchFrom) {
    if (!token(&out->patch_name) || !token(&separator)) return STATUS_SYNTAX_ERROR;
  }
  // The file a patch-from line reads comes before its path, under the same rules.
  if (kind == Kind::kPatchFrom) {
    if (!token(&out->from) || !InstallPathOk(out->from)) return STATUS_SYNTAX_ERROR;
    if (!token(&separator)) return STATUS_SYNTAX_ERROR;
  }
  if (!token(&out->file)) return STATUS_SYNTAX_ERROR;
  if (!InstallPathOk(out->file)) return STATUS_SYNTAX_ERROR;
  // A link's target follows its path.
  if (kind == Kind::kLink && (!token(&separator) || !token(&out->patch_name))) {
    return STATUS_SYNTAX_ERROR;
  }
  return STATUS_OK;
}

// The status and the actions that ParseManifest must produce for `text`.
int ParseReference(const char* text, std::vector<Expected>* actions) {
  static const struct {
    const char* word;
    Kind kind;
    bool over;
  } kKeywords[] = {{"remove", Kind::kRemove, false},     {"add", Kind::kAdd, false},
                   {"patch", Kind::kPatch, false},       {"add-if", Kind::kAddIf, false},
                   {"patch-if", Kind::kPatchIf, false},  {"link", Kind::kLink, false},
                   {"dir", Kind::kDir, false},           {"remove-over", Kind::kRemove, true},
                   {"add-over", Kind::kAdd, true},       {"link-over", Kind::kLink, true},
                   {"dir-over", Kind::kDir, true},       {"patch-from", Kind::kPatchFrom, false}};
  Cursor lines{text};
  while (std::optional<std::string> line = NextToken("\r\n", &lines)) {
    if ((*line)[0] == '#') continue;
    Cursor rest{*line};
    std::optional<std::string> keyword = NextToken(" \t", &rest);
    if (!keyword) return STATUS_SYNTAX_ERROR;
    const auto* match = std::find_if(std::begin(kKeywords), std::end(kKeywords),
                                     [&](const auto& k) { return *keyword == k.word; });
    if (match == std::end(kKeywords)) return STATUS_SYNTAX_ERROR;
    Expected e{match->kind, match->over, "", "", ""};
    int status = ParseArguments(match->kind, &rest, &e);
    if (status != STATUS_OK) return status;
    actions->push_back(e);
  }
  return STATUS_OK;
}

// `p` is a non-empty path inside the text [begin, end), NUL-terminated there, equal to `want`.
void CheckPath(const char* p, const std::string& want, const char* begin, const char* end) {
  FUZZ_CHECK(p != nullptr && p >= begin && p < end);
  FUZZ_CHECK(std::strlen(p) < static_cast<size_t>(end - p));
  FUZZ_CHECK(!want.empty() && want == p);
}

void CheckAction(const Action* a, const Expected& e, const char* begin, const char* end) {
  switch (e.kind) {
    case Kind::kRemove:
      FUZZ_CHECK(typeid(*a) ==
                 (e.over ? typeid(OverAction<RemoveAction>) : typeid(RemoveAction)));
      CheckPath(static_cast<const RemoveAction*>(a)->file, e.file, begin, end);
      break;
    case Kind::kAdd:
      FUZZ_CHECK(typeid(*a) == (e.over ? typeid(OverAction<AddAction>) : typeid(AddAction)));
      CheckPath(static_cast<const AddAction*>(a)->file, e.file, begin, end);
      break;
    case Kind::kAddIf: {
      FUZZ_CHECK(typeid(*a) == typeid(AddIfAction));
      const auto* add_if = static_cast<const AddIfAction*>(a);
      CheckPath(add_if->test_file, e.test_file, begin, end);
      CheckPath(add_if->file, e.file, begin, end);
      break;
    }
    case Kind::kLink: {
      FUZZ_CHECK(typeid(*a) == (e.over ? typeid(OverAction<LinkAction>) : typeid(LinkAction)));
      const auto* link = static_cast<const LinkAction*>(a);
      CheckPath(link->file, e.file, begin, end);
      CheckPath(link->target, e.patch_name, begin, end);
      break;
    }
    case Kind::kDir:
      FUZZ_CHECK(typeid(*a) == (e.over ? typeid(OverAction<DirAction>) : typeid(DirAction)));
      CheckPath(static_cast<const DirAction*>(a)->file, e.file, begin, end);
      break;
    case Kind::kPatch:
    case Kind::kPatchIf: {
      FUZZ_CHECK(typeid(*a) ==
                 (e.kind == Kind::kPatch ? typeid(PatchAction) : typeid(PatchIfAction)));
      const auto* patch = static_cast<const PatchAction*>(a);
      if (e.kind == Kind::kPatchIf) {
        CheckPath(static_cast<const PatchIfAction*>(a)->test_file, e.test_file, begin, end);
      }
      CheckPath(patch->patch_name, e.patch_name, begin, end);
      CheckPath(patch->file, e.file, begin, end);
      break;
    }
    case Kind::kPatchFrom: {
      FUZZ_CHECK(typeid(*a) == typeid(PatchFromAction));
      const auto* patch = static_cast<const PatchFromAction*>(a);
      CheckPath(patch->patch_name, e.patch_name, begin, end);
      CheckPath(patch->from, e.from, begin, end);
      CheckPath(patch->file, e.file, begin, end);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* text = static_cast<char*>(std::malloc(size + 1));
  FUZZ_CHECK(text != nullptr);
  std::memcpy(text, data, size);
  text[size] = '\0';

  std::vector<Expected> expected;
  const int expected_status = ParseReference(text, &expected);

  ActionQueue queue;
  const int status = ParseManifest(text, &queue);
  FUZZ_CHECK(status == expected_status);
  FUZZ_CHECK(queue.count == static_cast<int32_t>(expected.size()));
  size_t k = 0;
  const Action* last = nullptr;
  for (const Action* a = queue.head; a; a = a->next, ++k) {
    FUZZ_CHECK(k < expected.size());
    CheckAction(a, expected[k], text, text + size + 1);
    last = a;
  }
  FUZZ_CHECK(k == expected.size() && queue.tail == last);

  queue.DestroyAll();
  FUZZ_CHECK(queue.head == nullptr && queue.tail == nullptr && queue.count == 0);
  std::free(text);
  return 0;
}
