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

const char kCreateUsage[] =
    "usage: tov create [-C DIR] [--codec CODEC] ARCHIVE FILE...\n"
    "  Writes a TOV archive holding each FILE as one item: its compressed stream, named as given,\n"
    "  with the file's permission bits as its flags.\n"
    "  -C DIR      read the files relative to DIR (the names stay as given)\n"
    "  --codec C   bzip2 (the default, level 9), xz (preset 9e), zstd (level 19), or smallest:\n"
    "              per file the smallest of the three (equal sizes: the faster decoder)\n";
const char kListUsage[] =
    "usage: tov list [--json] ARCHIVE\n"
    "  Lists the items of a TOV archive: flags (octal), stored size in bytes, codec (bzip2, xz,\n"
    "  zstd, or - when the stored bytes start with no known magic), name.\n"
    "  --json   one JSON array of {\"name\", \"size\", \"codec\", \"flags\"} objects instead\n"
    "           (\"codec\" null for an unknown one)\n";
const char kExtractUsage[] =
    "usage: tov extract [-C DIR] ARCHIVE [NAME...]\n"
    "  Decompresses the named items (all items when none are named) into files below DIR\n"
    "  (default: the current directory), creating missing directories. Names that are absolute\n"
    "  or have a \"..\" component are refused.\n";

bool WantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
  }
  return false;
}

int Usage(const char* usage, const std::string& problem) {
  std::fprintf(stderr, "tov: %s\n%s", problem.c_str(), usage);
  return 2;
}

// Every item of an open archive, in the order of their stored bytes.
std::vector<const TovItem*> ItemsInOrder(TovArchive* archive) {
  std::vector<const TovItem*> items;
  archive_for_each_item(
      archive,
      [](TovArchive*, const TovItem* item, void* user) {
        static_cast<std::vector<const TovItem*>*>(user)->push_back(item);
        return 0;
      },
      &items);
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

}  // namespace

int CreateCommand(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(kCreateUsage, stdout), 0;
  std::string dir;
  CodecChoice codec = CodecChoice::kBzip2;
  int i = 1;
  for (; i < argc; i += 2) {
    if (std::strcmp(argv[i], "-C") == 0) {
      if (i + 1 >= argc) return Usage(kCreateUsage, "-C needs a directory");
      dir = argv[i + 1];
    } else if (std::strcmp(argv[i], "--codec") == 0) {
      if (i + 1 >= argc) return Usage(kCreateUsage, "--codec needs bzip2, xz, zstd or smallest");
      if (!ParseCodecChoice(argv[i + 1], &codec)) {
        return Usage(kCreateUsage, std::string("unknown codec: ") + argv[i + 1]);
      }
    } else {
      break;
    }
  }
  if (argc - i < 2) return Usage(kCreateUsage, "create needs an archive and at least one file");
  const std::string archive_path = argv[i++];

  TovWriter writer;
  if (writer.Open(archive_path.c_str()) != STATUS_OK) return Fail(Cant("create", archive_path));
  for (; i < argc; ++i) {
    std::string name = argv[i];
    std::string path = dir.empty() ? name : dir + "/" + name;
    struct stat st;
    std::vector<unsigned char> data;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Fail(stat(path.c_str(), &st) != 0 ? Cant("open", path)
                                               : path + " is not a regular file");
    }
    if (!ReadWholeFile(path, &data)) return Fail(Cant("read", path));
    std::vector<unsigned char> stored;
    ItemCodec used;
    bool fits = false;
    int status = CompressFileItem(codec, data.data(), data.size(), SIZE_MAX, &stored, &used, &fits);
    if (status != STATUS_OK || !fits) {
      return Fail("can't compress " + path + ": " + StatusName(status));
    }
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
  if (WantsHelp(argc, argv)) return std::fputs(kListUsage, stdout), 0;
  bool json = false;
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "--json") == 0) {
    json = true;
    ++i;
  }
  if (argc - i != 1) return Usage(kListUsage, "list needs exactly one archive");
  TovArchive* archive = archive_open(argv[i]);
  if (!archive) return Fail(std::string("can't open ") + argv[i] + ": not a readable TOV archive");
  std::vector<const TovItem*> items = ItemsInOrder(archive);
  if (json) std::fputs("[", stdout);
  for (size_t k = 0; k < items.size(); ++k) {
    const TovItem* item = items[k];
    uint32_t size = static_cast<uint32_t>(item->length);
    // The codec, by the magic at the start of the stored bytes.
    unsigned char magic[kItemMagicSize];
    int32_t got = item->length > 0 ? archive_read_item(archive, item, 0, magic, sizeof magic) : 0;
    ItemCodec codec;
    const bool known = got > 0 && IdentifyItemCodec(magic, static_cast<size_t>(got), &codec);
    if (json) {
      std::printf("%s\n  {\"name\": %s, \"size\": %u, \"codec\": %s, \"flags\": %u}",
                  k ? "," : "", JsonString(item->name).c_str(), size,
                  known ? JsonString(ItemCodecName(codec)).c_str() : "null", item->flags);
    } else {
      std::printf("%04o %10u %-5s %s\n", item->flags, size, known ? ItemCodecName(codec) : "-",
                  item->name);
    }
  }
  if (json) std::fputs(items.empty() ? "]\n" : "\n]\n", stdout);
  archive_close(archive);
  return 0;
}

int ExtractCommand(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(kExtractUsage, stdout), 0;
  std::string dir = ".";
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "-C") == 0) {
    if (i + 1 >= argc) return Usage(kExtractUsage, "-C needs a directory");
    dir = argv[i + 1];
    i += 2;
  }
  if (argc - i < 1) return Usage(kExtractUsage, "extract needs an archive");
  const char* archive_path = argv[i++];
  UpdateArchive archive;
  if (archive.Open(archive_path) != STATUS_OK) {
    return Fail(std::string("can't open ") + archive_path + ": not a readable TOV archive");
  }
  std::vector<std::string> names(argv + i, argv + argc);
  if (names.empty()) {
    TovArchive* raw = archive_open(archive_path);
    if (!raw) return Fail(std::string("can't open ") + archive_path);
    for (const TovItem* item : ItemsInOrder(raw)) names.push_back(item->name);
    archive_close(raw);
  }
  int failures = 0;
  for (const std::string& name : names) {
    std::string why;
    if (!IsInstallPath(name, &why)) {
      Fail("refusing item \"" + name + "\": its name " + why);
      ++failures;
      continue;
    }
    std::string out = dir + "/" + name;
    int status = MakeParentDirs(out) ? archive.Extract(name.c_str(), out.c_str()) : STATUS_WRITE_ERROR;
    if (status != STATUS_OK) {
      Fail("can't extract " + name + ": " +
           (status == STATUS_READ_ERROR    ? std::string("no such item, or unreadable")
            : status == STATUS_WRITE_ERROR ? "can't write " + out
                                           : std::string("corrupt or unknown compressed data")));
      ++failures;
    }
  }
  return failures ? 1 : 0;
}

}  // namespace tov
