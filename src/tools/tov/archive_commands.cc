// create, list and extract: TOV archives as release engineers handle them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/tov_archive.h"
#include "archive/tov_writer.h"
#include "archive/update_archive.h"
#include "common/status.h"
#include "archive/item_codec.h"
#include "archive/item_format.h"
#include "tools/tov/commands.h"
#include "tools/tov/tool_util.h"

namespace tov {
namespace {

// Writes, lists and unpacks TOV archives, one command per invocation. Each command parses its own
// arguments first and leaves at once when the parser already has an exit code. Creating holds one
// input and its compressed stream in memory at a time and appends items in the order of the
// command line. Listing reads no more than the leading bytes of each item to tell its codec.
// Extracting opens the archive twice: once through the plain reader to collect names, then through
// the update archive class, which decompresses.
const char kCreateUsage[] =
    "usage: tov create [-C DIR] [--codec CODEC] ARCHIVE FILE...\n"
    "  Writes a TOV archive holding each FILE as one item: its compressed stream, named as given,\n"
    "  with the file's permission bits as its flags.\n"
    "  -C DIR      read the files relative to DIR (the names stay as given)\n"
    "  --codec C   bzip2 (the default, level 9), xz (preset 9e), zstd (level 19), or smallest:\n"
    "              per file the smallest of the three (equal sizes: the faster decoder)\n";
const char kListUsage[] =
    "usage: tov list [--json] ARCHIVE_OR_UPDATE_DIR\n"
    "  Lists the items of a TOV archive (update.tov in an update directory): flags (octal),\n"
    "  stored size in bytes, codec (bzip2, xz, zstd, or - when the stored bytes start with no\n"
    "  known magic), name. A name's backslashes and control characters are written as \\\\ and\n"
    "  \\xNN, so that each item takes one line.\n"
    "  --json   one JSON array of {\"name\", \"size\", \"codec\", \"flags\"} objects instead\n"
    "           (\"codec\" null for an unknown one)\n";
const char kExtractUsage[] =
    "usage: tov extract [-C DIR] ARCHIVE_OR_UPDATE_DIR [NAME...]\n"
    "  Decompresses the named items (all items when none are named) into files below DIR\n"
    "  (default: the current directory), creating missing directories. Names that are absolute\n"
    "  or have a \"..\" component are refused.\n";

// Every item of an open archive, in the order of their stored bytes.
std::vector<const TovItem*> ItemsInOrder(TovArchive* archive) {
  // These are the archive's own item pointers, not copies. ListCommand therefore closes the
  // archive after its last use of them, and ExtractCommand copies the names out before it closes.
  std::vector<const TovItem*> items;
  archive_for_each_item(
      archive,
      [](TovArchive*, const TovItem* item, void* user) {
        static_cast<std::vector<const TovItem*>*>(user)->push_back(item);
        return 0;
      },
      &items);
  // Items at one offset are put in name order, which makes the output the same on each run: "b" at
  // 100, "z" at 40 and "a" at 100 come out as z, a, b.
  std::stable_sort(items.begin(), items.end(), [](const TovItem* a, const TovItem* b) {
    return a->offset != b->offset ? a->offset < b->offset : std::strcmp(a->name, b->name) < 0;
  });
  return items;
}

std::string JsonString(const char* s) {
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    switch (*p) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (*p < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", *p);
          out += buf;
        } else {
          out += static_cast<char>(*p);
        }
    }
  }
  return out + "\"";
}

// A name as one line of a terminal: backslashes doubled, control characters as \xNN.
std::string EscapedName(const char* name) {
  // Doubling the backslash keeps the output unambiguous: a newline prints as \x0a, while a name
  // that really holds the text \x0a prints as \\x0a.
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (*p == '\\') {
      out += "\\\\";
    } else if (*p < 0x20 || *p == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", *p);
      out += buf;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

}  // namespace

int CreateCommand(int argc, char** argv) {
  CommandLine line;
  // A result of zero or more is the exit code to return with; a negative one means that the
  // command goes on. At least two words are needed: the archive and one file.
  int done = ParseCommandLine(argc, argv, kCreateUsage, {{"-C", "DIR"}, {"--codec", "CODEC"}}, 2,
                              SIZE_MAX, &line);
  if (done >= 0) return done;
  const std::string dir = line.Get("-C");
  CodecChoice codec = CodecChoice::kBzip2;
  if (line.Has("--codec") && !ParseCodecChoice(line.Get("--codec").c_str(), &codec)) {
    return UsageError(kCreateUsage, "unknown codec: " + line.Get("--codec"));
  }
  const std::string& archive_path = line.words[0];

  TovWriter writer;
  if (writer.Open(archive_path.c_str()) != STATUS_OK) return Fail(Cant("create", archive_path));
  for (size_t i = 1; i < line.words.size(); ++i) {
    const std::string& name = line.words[i];
    // The directory is used for reading only. With -C build and the name bin/app, build/bin/app is
    // read and the item is named bin/app.
    std::string path = dir.empty() ? name : dir + "/" + name;
    struct stat st;
    std::vector<unsigned char> data;
    // stat follows symbolic links, so a link to a regular file is stored as that file's content.
    // Directories and special files are refused.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Fail(stat(path.c_str(), &st) != 0 ? Cant("open", path)
                                               : path + " is not a regular file");
    }
    if (!ReadWholeFile(path, &data)) return Fail(Cant("read", path));
    std::vector<unsigned char> stored;
    ItemCodec used;
    bool fits = false;
    // SIZE_MAX sets no bound on the compressed size: there is no rival item to beat here.
    int status = CompressFileItem(codec, data.data(), data.size(), SIZE_MAX, &stored, &used, &fits);
    if (status != STATUS_OK || !fits) {
      return Fail("can't compress " + path + ": " + StatusMeaning(status));
    }
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // st_mode 0100755 is stored as 0755.
    status = writer.AddItem(name, stored.data(), stored.size(), st.st_mode & 07777);
    if (status != STATUS_OK) {
      return Fail(status == STATUS_BAD_DATA ? "archive " + archive_path + " would exceed 2 GiB"
                                            : Cant("write", archive_path));
    }
  }
  if (writer.Finish() != STATUS_OK) return Fail(Cant("write", archive_path));
  return 0;
}

int ListCommand(int argc, char** argv) {
  CommandLine line;
  int done = ParseCommandLine(argc, argv, kListUsage, {{"--json", nullptr}}, 1, 1, &line);
  if (done >= 0) return done;
  const bool json = line.Has("--json");
  std::string error;
  TovArchive* archive = OpenArchive(PackagePath(line.words[0]), &error);
  if (!archive) return Fail(error);
  std::vector<const TovItem*> items = ItemsInOrder(archive);
  if (json) std::fputs("[", stdout);
  for (size_t k = 0; k < items.size(); ++k) {
    const TovItem* item = items[k];
    uint32_t size = static_cast<uint32_t>(item->length);
    // The codec, by the magic at the start of the stored bytes.
    unsigned char magic[kItemMagicSize];
    // An empty item is not read at all. A read that fails gives no positive count either, and both
    // are listed with an unknown codec instead of stopping the listing.
    int32_t got = item->length > 0 ? archive_read_item(archive, item, 0, magic, sizeof magic) : 0;
    // The initial value is a placeholder; `codec` is used only when `known` is true.
    ItemCodec codec = ItemCodec::kBzip2;
    const bool known = got > 0 && IdentifyItemCodec(magic, static_cast<size_t>(got), &codec);
    if (json) {
      // The comma goes before each object but the first, so none trails the last. The temporary
      // strings live until printf returns, which keeps their c_str() pointers valid.
      std::printf("%s\n  {\"name\": %s, \"size\": %u, \"codec\": %s, \"flags\": %u}",
                  k ? "," : "", JsonString(item->name).c_str(), size,
                  known ? JsonString(ItemCodecName(codec)).c_str() : "null", item->flags);
    } else {
      std::printf("%04o %10u %-5s %s\n", item->flags, size, known ? ItemCodecName(codec) : "-",
                  EscapedName(item->name).c_str());
    }
  }
  // An empty archive gives "[]" on one line; otherwise the bracket closes on a line of its own.
  if (json) std::fputs(items.empty() ? "]\n" : "\n]\n", stdout);
  archive_close(archive);
  return 0;
}

int ExtractCommand(int argc, char** argv) {
  CommandLine line;
  int done = ParseCommandLine(argc, argv, kExtractUsage, {{"-C", "DIR"}}, 1, SIZE_MAX, &line);
  if (done >= 0) return done;
  const std::string dir = line.Get("-C", ".");
  const std::string archive_path = PackagePath(line.words[0]);
  std::string error;
  TovArchive* raw = OpenArchive(archive_path, &error);
  if (!raw) return Fail(error);
  std::vector<std::string> names(line.words.begin() + 1, line.words.end());
  if (names.empty()) {
    // Assigning into std::string copies the name, which must happen before archive_close below.
    for (const TovItem* item : ItemsInOrder(raw)) names.push_back(item->name);
  }
  archive_close(raw);
  UpdateArchive archive;
  if (archive.Open(archive_path.c_str()) != STATUS_OK) return Fail(Cant("open", archive_path));
  int failures = 0;
  for (const std::string& name : names) {
    std::string why;
    // Checked before the output path is put together, for names from the archive and from the
    // command line alike. Otherwise "../x" with -C out would be written to out/../x, outside the
    // directory asked for.
    if (!IsInstallPath(name, &why)) {
      Fail("refusing item \"" + name + "\": its name " + why);
      ++failures;
      continue;
    }
    std::string out = dir + "/" + name;
    // When the parent directories cannot be made, extraction is not attempted and the item counts
    // as a write error.
    int status = MakeParentDirs(out) ? archive.Extract(name.c_str(), out.c_str(), true) : STATUS_WRITE_ERROR;
    if (status != STATUS_OK) {
      Fail("can't extract " + name + ": " +
           (status == STATUS_READ_ERROR    ? std::string("no such item, or unreadable")
            : status == STATUS_WRITE_ERROR ? "can't write " + out
                                           : std::string("corrupt or unknown compressed data")));
      // One bad item does not stop the others; the exit code is 1 if at least one was refused or
      // failed.
      ++failures;
    }
  }
  return failures ? 1 : 0;
}

}  // namespace tov
