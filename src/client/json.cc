/*
 * Turns a JSON text into a tree of JsonValue by recursive descent. ParseJson clears the result and
 * hands the text to a Parser, whose methods share one read position and one error message. Each
 * parsing method starts on the first character of its piece and, when it succeeds, leaves the
 * position just past the last. A failure travels up as false with the position left where reading
 * stopped, and ParseDocument turns that position into the line and column of the message.
 */
#include "json.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace updater_client {

// Compares the keys one after another, so the cost grows with the number of members. The pointer
// leads into this value's own storage and ends with it or with a change to `object`.
const JsonValue* JsonValue::Find(const std::string& key) const {
  for (const auto& member : object) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

namespace {

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  bool ParseDocument(JsonValue* value, std::string* why) {
    SkipBlanks();
    if (!ParseValue(value, 0)) {
      *why = Where() + error_;
      return false;
    }
    SkipBlanks();
    // A value may end before the text does: of "01" ParseNumber takes only the "0", and the "1"
    // left over is refused here, at column 2.
    if (pos_ != text_.size()) {
      *why = Where() + "text after the end of the value";
      return false;
    }
    return true;
  }

 private:
  std::string Where() const {
    int line = 1, column = 1;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
  }

  // Returns false so that a caller can record the message and fail in one statement.
  bool Error(const std::string& what) {
    error_ = what;
    return false;
  }

  void SkipBlanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Literal(const char* word) {
    size_t n = std::strlen(word);
    // compare() cuts the range at the end of the text, so a shortened "tru" is simply unequal.
    // What follows the word is left to the caller: the "x" of "nullx" fails there.
    if (text_.compare(pos_, n, word) != 0) return Error("expected a value");
    pos_ += n;
    return true;
  }

  // Chooses by the first character alone and skips no blanks, so callers do that first. The type
  // is set before the rest is read; after a failure the value may be partly filled.
  bool ParseValue(JsonValue* value, int depth) {
    if (pos_ >= text_.size()) return Error("the text ends where a value belongs");
    char c = text_[pos_];
    switch (c) {
      case '{':
        return ParseObject(value, depth);
      case '[':
        return ParseArray(value, depth);
      case '"':
        value->type = JsonValue::kString;
        return ParseString(&value->string);
      case 't':
        value->type = JsonValue::kBool;
        value->boolean = true;
        return Literal("true");
      case 'f':
        value->type = JsonValue::kBool;
        value->boolean = false;
        return Literal("false");
      case 'n':
        value->type = JsonValue::kNull;
        return Literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(value);
        return Error("expected a value");
    }
  }

  bool ParseObject(JsonValue* value, int depth) {
    // `depth` counts the containers around this one. With a limit of 32, depths 0 to 31 pass and
    // the 33rd level is refused, which bounds the recursion and so the stack.
    if (depth >= kMaxJsonDepth) return Error("nested too deeply");
    value->type = JsonValue::kObject;
    ++pos_;  // '{'
    SkipBlanks();
    // The empty object is settled before the loop, because the loop demands a key on every turn;
    // that is also why a comma before '}' is refused.
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    // The keys seen so far, hashed: the check for a duplicate stays linear in the object's size.
    std::unordered_set<std::string> keys;
    for (;;) {
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != '"') return Error("expected a key in quotes");
      std::string key;
      if (!ParseString(&key)) return false;
      if (!keys.insert(key).second) return Error("the key \"" + key + "\" appears twice");
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != ':') return Error("expected ':'");
      ++pos_;
      SkipBlanks();
      JsonValue member;
      if (!ParseValue(&member, depth + 1)) return false;
      value->object.emplace_back(std::move(key), std::move(member));
      SkipBlanks();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Error("expected ',' or '}'");
    }
  }

  bool ParseArray(JsonValue* value, int depth) {
    if (depth >= kMaxJsonDepth) return Error("nested too deeply");
    value->type = JsonValue::kArray;
    ++pos_;  // '['
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipBlanks();
      JsonValue element;
      if (!ParseValue(&element, depth + 1)) return false;
      value->array.push_back(std::move(element));
      SkipBlanks();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Error("expected ',' or ']'");
    }
  }

  // Writes one code point as one to four bytes, six bits in each byte after the first: 0x20AC
  // becomes E2 82 AC. The caller has already excluded lone surrogates.
  static void AppendUtf8(unsigned code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // The position moves only after all four digits are read, so an error points at the first of
  // them.
  bool ParseHex4(unsigned* code) {
    if (pos_ + 4 > text_.size()) return Error("a \\u escape needs four hex digits");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return Error("a \\u escape needs four hex digits");
      }
    }
    pos_ += 4;
    *code = v;
    return true;
  }

  bool ParseString(std::string* out) {
    ++pos_;  // '"'
    out->clear();
    while (pos_ < text_.size()) {
      // Unsigned, because a byte from 0x80 up could be negative as a plain char and be taken for a
      // control character below.
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Error("a control character inside a string");
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      if (++pos_ >= text_.size()) break;
      char e = text_[pos_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          unsigned code;
          if (!ParseHex4(&code)) return false;
          if (code >= 0xD800 && code < 0xDC00) {
            unsigned low;
            if (text_.compare(pos_, 2, "\\u") != 0) return Error("a lone surrogate in \\u escapes");
            pos_ += 2;
            if (!ParseHex4(&low)) return false;
            if (low < 0xDC00 || low >= 0xE000) return Error("a lone surrogate in \\u escapes");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code < 0xE000) {
            return Error("a lone surrogate in \\u escapes");
          }
          AppendUtf8(code, out);
          break;
        }
        default:
          // Steps back so that the reported position is the letter after the backslash.
          --pos_;
          return Error("an unknown escape in a string");
      }
    }
    return Error("a string without its closing quote");
  }

  // Checks the grammar by hand, since strtod alone would also accept forms such as "0x10" or
  // "inf". Only then is the text converted.
  bool ParseNumber(JsonValue* value) {
    size_t start = pos_;
    bool fraction = false;
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size() || !(text_[pos_] >= '0' && text_[pos_] <= '9')) {
      return Error("a number without digits");
    }
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      fraction = true;
      ++pos_;
      if (pos_ >= text_.size() || !(text_[pos_] >= '0' && text_[pos_] <= '9')) {
        return Error("a number without digits after '.'");
      }
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      fraction = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= text_.size() || !(text_[pos_] >= '0' && text_[pos_] <= '9')) {
        return Error("a number without digits in its exponent");
      }
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    }
    std::string digits = text_.substr(start, pos_ - start);
    value->type = JsonValue::kNumber;
    value->number = std::strtod(digits.c_str(), nullptr);
    value->integer = false;
    // Seventeen characters hold a sign and the 16 digits of 2^53, and cannot overflow a long long.
    // Longer texts keep only the double.
    if (!fraction && digits.size() <= 17) {
      long long v = std::strtoll(digits.c_str(), nullptr, 10);
      // Past 2^53 a double no longer holds every integer: 9007199254740993 passes the length test
      // but stays `integer` = false.
      if (v >= -(1LL << 53) && v <= (1LL << 53)) {
        value->integer = true;
        value->integer_value = v;
      }
    }
    return true;
  }

  // A reference, not a copy: the text must outlive the parser.
  const std::string& text_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

bool ParseJson(const std::string& text, JsonValue* value, std::string* why) {
  *value = JsonValue();
  return Parser(text).ParseDocument(value, why);
}

}  // namespace updater_client
