// A small reader of JSON texts (RFC 8259), enough for the release feed: objects, arrays, strings
// with every escape, numbers, true, false and null. Nesting is limited, duplicate keys are
// refused, and integers are kept exactly up to 2^53.
//
// Why not nlohmann's parser (nlohmann-json3-dev, measured with 3.11.2): it would not keep what
// the client promises. It accepts a key twice (the last wins), any nesting and a byte order mark,
// and says nothing about a fault without exceptions; its event interface can add those rules, but
// then about 170 lines of ours stay in place of these 300. And it stops at a number beyond a
// double's range ("number overflow"), so a feed whose size reads "0.5e21608" would be "not JSON"
// instead of having a size that is no number of bytes. Speed is no reason either way: about 10 us
// for a real feed with both, and 2 s for 500,000 keys with ours or with the event interface.
// The fuzz target "feed" reads every accepted value back from a plain rewriting of it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace updater_client {

struct JsonValue {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = kNull;
  bool boolean = false;
  double number = 0;
  bool integer = false;  // the number was written without fraction or exponent and fits exactly
  int64_t integer_value = 0;
  std::string string;
  std::vector<JsonValue> array;
  std::vector<std::pair<std::string, JsonValue>> object;  // in the text's order

  // The member named `key` of an object, or nullptr.
  const JsonValue* Find(const std::string& key) const;
};

constexpr int kMaxJsonDepth = 32;

// Parses the whole of `text`. False with *why saying what is wrong and where ("line 3, column 7:
// expected ':'").
bool ParseJson(const std::string& text, JsonValue* value, std::string* why);

}  // namespace updater_client
