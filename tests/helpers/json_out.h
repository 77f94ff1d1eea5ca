// A very small JSON writer for the helper programs: UTF-16 text in, UTF-8
// JSON out, so that the Python side reads Azerbaijani letters as they are.
#pragma once
#include <windows.h>

#include <string>
#include <string_view>

#include "text.h"

inline std::string Utf8(std::wstring_view w) { return ToUtf8(Text(w.begin(), w.end())); }

// A quoted JSON string.
inline std::string JStr(std::wstring_view w) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : Utf8(w)) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Builds one object or array; values are given as JSON text already.
class JList {
 public:
  explicit JList(char open) : close_(open == '{' ? '}' : ']') { text_ += open; }
  JList& Raw(std::string_view key, const std::string& json) {
    Sep();
    if (close_ == '}') text_ += JStr(std::wstring(key.begin(), key.end())) + ":";
    text_ += json;
    return *this;
  }
  JList& Str(std::string_view key, std::wstring_view v) { return Raw(key, JStr(v)); }
  JList& Num(std::string_view key, long long v) { return Raw(key, std::to_string(v)); }
  JList& Bool(std::string_view key, bool v) { return Raw(key, v ? "true" : "false"); }
  JList& Add(const std::string& json) { return Raw("", json); }  // arrays
  std::string Done() const { return text_ + close_; }

 private:
  void Sep() {
    if (!first_) text_ += ",";
    first_ = false;
  }
  std::string text_;
  char close_;
  bool first_ = true;
};

inline JList JObject() { return JList('{'); }
inline JList JArray() { return JList('['); }
