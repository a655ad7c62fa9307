#include "eep/json.h"

#include <cstdio>

namespace json {
namespace {

// A double holds every whole number up to 2^53 exactly; 2^53 itself is still accepted.
constexpr uint64_t MaxNumber = uint64_t{1} << 53;

struct Reader {
  std::string_view text;
  size_t at = 0;
  int maxDepth = 0;
  std::string error;

  bool Fail(const std::string& what) {
    if (error.empty()) error = what + " at byte " + std::to_string(at);
    return false;
  }
  void SkipSpace() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  }
  bool Eat(char c) {
    SkipSpace();
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  bool Word(std::string_view word) {
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }

  bool ParseValue(Value* v, int depth);
  bool ParseNumber(Value* v);
  bool ParseString(std::string* out);
  bool ParseEscape(std::string* out);
  bool ParseUtf8(std::string* out);
  bool ParseArray(Value* v, int depth);
  bool ParseObject(Value* v, int depth);
};

bool Reader::ParseValue(Value* v, int depth) {
  SkipSpace();
  if (at >= text.size()) return Fail("value expected");
  const char c = text[at];
  if ((c == '{' || c == '[') && depth > maxDepth) return Fail("nested too deep");
  if (c == '{') return ParseObject(v, depth);
  if (c == '[') return ParseArray(v, depth);
  if (c == '"') {
    v->kind = Value::Kind::String;
    return ParseString(&v->text);
  }
  if (c >= '0' && c <= '9') return ParseNumber(v);
  v->kind = Value::Kind::Bool;
  if (Word("true")) return v->boolean = true;
  if (Word("false")) return !(v->boolean = false);
  return Fail("value expected");
}

bool Reader::ParseNumber(Value* v) {
  v->kind = Value::Kind::Number;
  const size_t start = at;
  uint64_t n = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    n = n * 10 + static_cast<uint64_t>(text[at++] - '0');
    if (n > MaxNumber) return Fail("number too large");
  }
  if (at - start > 1 && text[start] == '0') return Fail("leading zero");
  if (at < text.size() && (text[at] == '.' || text[at] == 'e' || text[at] == 'E')) {
    return Fail("only whole numbers are taken");
  }
  v->number = n;
  return true;
}

bool Reader::ParseString(std::string* out) {
  ++at;  // the opening quote
  for (;;) {
    if (at >= text.size()) return Fail("unterminated string");
    if (out->size() > MaxStringBytes) return Fail("string too long");
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') {
      ++at;
      return true;
    }
    if (c < 0x20) return Fail("control character in string");
    if (c == '\\') {
      if (!ParseEscape(out)) return false;
    } else if (c >= 0x80) {
      if (!ParseUtf8(out)) return false;
    } else {
      *out += static_cast<char>(c);
      ++at;
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void PutUtf8(uint32_t code, std::string* out) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | code >> 6);
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | code >> 12);
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool Reader::ParseEscape(std::string* out) {
  if (at + 1 >= text.size()) return Fail("unterminated string");
  const char e = text[at + 1];
  at += 2;
  switch (e) {
    case '"': *out += '"'; return true;
    case '\\': *out += '\\'; return true;
    case '/': *out += '/'; return true;
    case 'b': *out += '\b'; return true;
    case 'f': *out += '\f'; return true;
    case 'n': *out += '\n'; return true;
    case 'r': *out += '\r'; return true;
    case 't': *out += '\t'; return true;
    case 'u': break;
    default: at -= 2; return Fail("bad escape");
  }
  uint32_t code = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = at < text.size() ? HexValue(text[at]) : -1;
    if (h < 0) return Fail("bad \\u escape");
    code = code << 4 | static_cast<uint32_t>(h);
    ++at;
  }
  if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return Fail("\\u escape not taken");
  PutUtf8(code, out);
  return true;
}

// One well-formed UTF-8 sequence (no overlong forms, no surrogates).
bool Reader::ParseUtf8(std::string* out) {
  const auto lead = static_cast<unsigned char>(text[at]);
  int extra = 0;
  uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) { extra = 1; code = lead & 0x1F; }
  else if (lead >= 0xE0 && lead <= 0xEF) { extra = 2; code = lead & 0x0F; }
  else if (lead >= 0xF0 && lead <= 0xF4) { extra = 3; code = lead & 0x07; }
  else return Fail("bad UTF-8");
  if (at + static_cast<size_t>(extra) >= text.size()) return Fail("bad UTF-8");
  for (int i = 1; i <= extra; ++i) {
    const auto c = static_cast<unsigned char>(text[at + static_cast<size_t>(i)]);
    if ((c & 0xC0) != 0x80) return Fail("bad UTF-8");
    code = code << 6 | (c & 0x3F);
  }
  const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
  if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return Fail("bad UTF-8");
  out->append(text.substr(at, static_cast<size_t>(extra) + 1));
  at += static_cast<size_t>(extra) + 1;
  return true;
}

bool Reader::ParseArray(Value* v, int depth) {
  v->kind = Value::Kind::Array;
  ++at;
  if (Eat(']')) return true;
  do {
    if (v->items.size() >= MaxItems) return Fail("too many elements");
    v->items.emplace_back();
    if (!ParseValue(&v->items.back(), depth + 1)) return false;
  } while (Eat(','));
  return Eat(']') || Fail("',' or ']' expected");
}

bool Reader::ParseObject(Value* v, int depth) {
  v->kind = Value::Kind::Object;
  ++at;
  if (Eat('}')) return true;
  do {
    if (v->members.size() >= MaxItems) return Fail("too many members");
    SkipSpace();
    if (at >= text.size() || text[at] != '"') return Fail("key expected");
    std::string key;
    if (!ParseString(&key)) return false;
    if (v->Member(key)) return Fail("duplicate key \"" + key + "\"");
    if (!Eat(':')) return Fail("':' expected");
    v->members.emplace_back(std::move(key), Value{});
    if (!ParseValue(&v->members.back().second, depth + 1)) return false;
  } while (Eat(','));
  return Eat('}') || Fail("',' or '}' expected");
}

}  // namespace

const Value* Value::Member(std::string_view key) const {
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

bool Parse(std::string_view text, int maxDepth, Value* out, std::string* error) {
  Reader r{text, 0, maxDepth, {}};
  *out = Value{};
  bool ok = r.ParseValue(out, 1);
  if (ok) {
    r.SkipSpace();
    if (r.at != text.size()) ok = r.Fail("text after the end");
  }
  if (!ok) *error = r.error;
  return ok;
}

std::string Quote(std::string_view text) {
  std::string q = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += ch;
    } else if (c < 0x20 || c >= 0x7F) {  // bytes above ASCII as Latin-1: always valid JSON
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      q += escape;
    } else {
      q += ch;
    }
  }
  return q + "\"";
}

}  // namespace json
