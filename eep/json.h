// json: a small strict JSON reader and the quoting the writer needs, for the
// backup manifest and nothing else. The reader takes what a manifest can
// hold and refuses the rest: no floats, no negative numbers, no null, no
// duplicate keys, nothing after the top value, bounded depth and sizes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

constexpr size_t MaxStringBytes = 4096;
constexpr size_t MaxItems = 1024;       // elements of one array or members of one object

struct Value {
  enum class Kind { Bool, Number, String, Array, Object };
  Kind kind = Kind::Bool;
  bool boolean = false;
  uint64_t number = 0;                   // integers 0 .. 2^53
  std::string text;                      // UTF-8
  std::vector<Value> items;              // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in file order

  const Value* Member(std::string_view key) const;  // nullptr when absent
};

// Parses one JSON value with arrays and objects nested at most maxDepth deep
// (a top-level object counts 1).
// False with a message naming the byte offset on anything it does not take.
bool Parse(std::string_view text, int maxDepth, Value* out, std::string* error);

// A JSON string literal for text: quotes, backslash, control characters and bytes
// above 0x7E escaped (those as \u00XX), so the result is ASCII.
std::string Quote(std::string_view text);

}  // namespace json
