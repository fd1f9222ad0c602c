// Fuzz target: the client's reading of a release feed. The input is "release.json".
//
// The text goes through ParseJson and through ParseFeed (for the application "greeter"), as the
// client reads a downloaded feed. Checks:
// - a JSON value that is read is written out again in plain JSON and read back: the same value
//   (types, strings byte for byte, numbers, exact integers, the order of members); it nests no
//   deeper than the limit, and no object holds a key twice; a text that is refused says why;
// - a feed that is accepted is JSON, and holds what the client relies on: the application asked
//   for, a version, at least one package, each with a plain file name, a size within the limit, a
//   digest of 64 lower-case hex digits, a base exactly for a delta, and of what it says beyond
//   the packages only usable values (a channel's name other than the default one's, UTF-8 notes,
//   an http(s) notes URL, a minimum version of a version's length, a rollout from 0 to 100); a
//   refused feed is refused as a feed with a message that names it;
// - its chains of deltas are joined from their bases to the feed's version, and each one's first
//   link is what the client offers for its base.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "common/version.h"
#include "feed.h"
#include "feed_content.h"
#include "fuzz_support.h"
#include "json.h"

namespace {

using updater_client::JsonValue;

void WriteString(const std::string& s, std::string* out) {
  out->push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out->append(escape);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

void Write(const JsonValue& v, std::string* out) {
  switch (v.type) {
    case JsonValue::kNull:
      out->append("null");
      break;
    case JsonValue::kBool:
      out->append(v.boolean ? "true" : "false");
      break;
    case JsonValue::kNumber: {
      char text[64];
      if (v.integer) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v.integer_value));
      } else {
        // A number beyond a double's range is read as an infinity, and written back as one.
        if (std::isinf(v.number)) {
          std::snprintf(text, sizeof text, "%s1e999", v.number < 0 ? "-" : "");
        } else {
          std::snprintf(text, sizeof text, "%.17g", v.number);
        }
        // Written with a fraction, so that it is read back as a number that is no integer.
        if (!std::strpbrk(text, ".eE")) std::strcat(text, ".0");
      }
      out->append(text);
      break;
    }
    case JsonValue::kString:
      WriteString(v.string, out);
      break;
    case JsonValue::kArray:
      out->push_back('[');
      for (size_t i = 0; i < v.array.size(); ++i) {
        if (i) out->push_back(',');
        Write(v.array[i], out);
      }
      out->push_back(']');
      break;
    case JsonValue::kObject:
      out->push_back('{');
      for (size_t i = 0; i < v.object.size(); ++i) {
        if (i) out->push_back(',');
        WriteString(v.object[i].first, out);
        out->push_back(':');
        Write(v.object[i].second, out);
      }
      out->push_back('}');
      break;
  }
}

bool Same(const JsonValue& a, const JsonValue& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case JsonValue::kNull:
      return true;
    case JsonValue::kBool:
      return a.boolean == b.boolean;
    case JsonValue::kNumber:
      return a.number == b.number && a.integer == b.integer &&
             (!a.integer || a.integer_value == b.integer_value);
    case JsonValue::kString:
      return a.string == b.string;
    case JsonValue::kArray:
      if (a.array.size() != b.array.size()) return false;
      for (size_t i = 0; i < a.array.size(); ++i) {
        if (!Same(a.array[i], b.array[i])) return false;
      }
      return true;
    case JsonValue::kObject:
      if (a.object.size() != b.object.size()) return false;
      for (size_t i = 0; i < a.object.size(); ++i) {
        if (a.object[i].first != b.object[i].first || !Same(a.object[i].second, b.object[i].second)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

// The value's nesting (a scalar is 0) and whether every object's keys differ.
int Depth(const JsonValue& v) {
  int deepest = 0;
  if (v.type == JsonValue::kArray) {
    for (const JsonValue& e : v.array) deepest = std::max(deepest, Depth(e));
    return deepest + 1;
  }
  if (v.type == JsonValue::kObject) {
    std::set<std::string> keys;
    for (const auto& [key, member] : v.object) {
      FUZZ_CHECK(keys.insert(key).second);
      deepest = std::max(deepest, Depth(member));
    }
    return deepest + 1;
  }
  if (v.type == JsonValue::kNumber) {
    FUZZ_CHECK(!std::isnan(v.number));
    if (v.integer) {
      FUZZ_CHECK(static_cast<double>(v.integer_value) == v.number);
      FUZZ_CHECK(v.integer_value <= (int64_t{1} << 53) && v.integer_value >= -(int64_t{1} << 53));
    }
  }
  return 0;
}

bool LowerHex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A channel as the feed keeps it: empty for the default one, else a name of 1 to 32 lower-case
// letters, digits and "-" that starts with a letter and is not the default one's.
bool ChannelName(const std::string& channel) {
  if (channel.empty()) return true;
  if (channel.size() > 32 || channel == "stable" || channel[0] < 'a' || channel[0] > 'z') {
    return false;
  }
  for (char c : channel) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// An accepted feed's chains of deltas: each joined version to version from its base, which no
// delta of the feed serves, to the feed's version, its size the sum of its links', its views
// those of its links, and found for its base.
void CheckChains(const updater_feed& feed) {
  for (const updater_feed::Chain& chain : feed.chains) {
    FUZZ_CHECK(chain.links.size() >= 2);
    FUZZ_CHECK(chain.links.size() == chain.versions.size());
    FUZZ_CHECK(chain.packages.size() == chain.links.size());
    FUZZ_CHECK(CompareVersions(chain.base.c_str(), feed.version.c_str()) < 0);
    FUZZ_CHECK(updater_client::FindChain(feed, chain.base) == &chain);
    FUZZ_CHECK(updater_client::IsFirstChainLink(feed, &chain.packages[0]));
    const updater_package* found = nullptr;
    FUZZ_CHECK(updater_client::FindUpdate(feed, chain.base, &found).ok());
    FUZZ_CHECK(found == &chain.packages[0]);
    std::string at = chain.base;
    uint64_t size = 0;
    for (size_t i = 0; i < chain.links.size(); ++i) {
      const updater_feed::Entry& link = chain.links[i];
      FUZZ_CHECK(link.kind == UPDATER_PACKAGE_DELTA);
      FUZZ_CHECK(CompareVersions(link.base.c_str(), at.c_str()) == 0);
      FUZZ_CHECK(CompareVersions(chain.versions[i].c_str(), link.base.c_str()) > 0);
      FUZZ_CHECK(updater_client::IsPlainFileName(link.file) && LowerHex(link.sha256));
      FUZZ_CHECK(updater_client::EntryOf(feed, &chain.packages[i]) == &link);
      FUZZ_CHECK(std::strcmp(chain.packages[i].version, chain.versions[i].c_str()) == 0);
      at = chain.versions[i];
      size += link.size;
    }
    FUZZ_CHECK(CompareVersions(at.c_str(), feed.version.c_str()) == 0);
    FUZZ_CHECK(size == chain.size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  JsonValue value;
  std::string why;
  const bool json = updater_client::ParseJson(text, &value, &why);
  if (json) {
    FUZZ_CHECK(Depth(value) <= updater_client::kMaxJsonDepth);
    std::string again;
    Write(value, &again);
    JsonValue reread;
    std::string reread_why;
    FUZZ_CHECK(updater_client::ParseJson(again, &reread, &reread_why));
    FUZZ_CHECK(Same(value, reread));
  } else {
    FUZZ_CHECK(!why.empty());
  }

  updater_feed feed;
  const updater_client::Error error =
      updater_client::ParseFeed(text, "release.json", "greeter", &feed);
  if (!error.ok()) {
    FUZZ_CHECK(error.code == UPDATER_ERR_FEED);
    FUZZ_CHECK(error.message.compare(0, 13, "release.json ") == 0);
    return 0;
  }
  FUZZ_CHECK(json);
  FUZZ_CHECK(feed.app == "greeter");
  FUZZ_CHECK(!feed.version.empty());
  FUZZ_CHECK(!feed.entries.empty());
  FUZZ_CHECK(feed.packages.size() == feed.entries.size());
  for (const updater_feed::Entry& entry : feed.entries) {
    FUZZ_CHECK(updater_client::IsPlainFileName(entry.file));
    FUZZ_CHECK(entry.size <= updater_client::kMaxPackageSize);
    FUZZ_CHECK(LowerHex(entry.sha256));
    FUZZ_CHECK(entry.kind == UPDATER_PACKAGE_FULL || entry.kind == UPDATER_PACKAGE_DELTA);
    FUZZ_CHECK(entry.base.empty() == (entry.kind == UPDATER_PACKAGE_FULL));
    FUZZ_CHECK(entry.signature.empty() || updater_client::IsPlainFileName(entry.signature));
  }
  const updater_client::FeedContent& content = feed.content;
  FUZZ_CHECK(ChannelName(content.channel));
  FUZZ_CHECK(updater_client::NotesProblem(content.notes) == nullptr);
  FUZZ_CHECK(content.notes.find('\0') == std::string::npos);
  FUZZ_CHECK(content.notes_url.empty() ||
             updater_client::NotesUrlProblem(content.notes_url) == nullptr);
  FUZZ_CHECK(content.minimum_version.size() <= 64);
  FUZZ_CHECK(content.rollout >= 0 && content.rollout <= 100);
  CheckChains(feed);
  return 0;
}
