// json: the backup manifest's JSON, through nlohmann-json. The reader takes
// what a manifest can hold and refuses the rest: no floats, no negative
// numbers, no null, no NUL in strings, no duplicate keys, nothing after the
// top value, bounded size, depth, string length and item counts. It builds
// the value through nlohmann's SAX interface, so a refusal stops the parse
// where it stands. The writer emits UTF-8 as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

constexpr size_t MaxTextBytes = 1 << 20;
constexpr size_t MaxStringBytes = 4096;
constexpr size_t MaxItems = 1024;  // elements of one array or members of one object

struct Value {
  enum class Kind { Bool, Number, String, Array, Object };
  struct Member;

  Kind kind = Kind::Bool;
  bool boolean = false;
  uint64_t number = 0;          // integers 0 .. 2^53
  std::string text;             // UTF-8
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in file order

  const Value* Member(std::string_view key) const;  // nullptr when absent
};

struct Value::Member {
  std::string name;
  Value value;
};

// Parses one JSON value with arrays and objects nested at most maxDepth deep
// (a top-level object counts 1).
// False with a message naming the byte offset on anything it does not take.
bool Parse(std::string_view text, int maxDepth, Value* out, std::string* error);

// A JSON string literal for text: quotes, backslash and control characters
// escaped, UTF-8 kept as it is; a byte that is not part of well-formed UTF-8
// becomes U+FFFD, so the result is always valid JSON.
std::string Quote(std::string_view text);

}  // namespace json
