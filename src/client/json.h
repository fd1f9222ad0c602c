// A small reader of JSON texts (RFC 8259), enough for the release feed: objects, arrays, strings
// with every escape, numbers, true, false and null. Nesting is limited, duplicate keys are
// refused, and integers are kept exactly up to 2^53.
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
