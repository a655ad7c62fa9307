#include "ops/json.h"

#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

namespace json {
namespace {

using Json = nlohmann::json;
constexpr uint64_t MaxNumber = uint64_t{1} << 53;

// Walks the text for nlohmann and counts the bytes it has taken, so that a
// refusal can say where it stands.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  size_t* taken = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    ++*taken;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
  bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

// No byte of the input goes into a message as it is: a terminal shows ASCII.
std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text) out += c >= 0x20 && c < 0x7F ? c : '?';
  return out;
}

// Builds a Value from nlohmann's events; every "false" ends the parse.
class Builder : public nlohmann::json_sax<Json> {
 public:
  Builder(int maxDepth, const size_t* taken, Value* root) : maxDepth_(maxDepth), taken_(taken), root_(root) {}

  const std::string& Error() const { return error_; }

  bool null() override { return Fail("null is not taken"); }
  bool boolean(bool value) override {
    Value v;
    v.boolean = value;
    return Place(std::move(v)) != nullptr;
  }
  bool number_integer(number_integer_t) override { return Fail("negative numbers are not taken"); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > MaxNumber) return Fail("number too large");
    Value v;
    v.kind = Value::Kind::Number;
    v.number = value;
    return Place(std::move(v)) != nullptr;
  }
  bool number_float(number_float_t, const string_t& text) override {
    if (text.find_first_of(".eE") == std::string::npos) return Fail("number too large");
    return Fail("only whole numbers are taken");
  }
  bool string(string_t& text) override {
    if (!Acceptable(text)) return false;
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(text);
    return Place(std::move(v)) != nullptr;
  }
  bool binary(binary_t&) override { return Fail("binary values are not taken"); }
  bool start_object(std::size_t) override { return Open(Value::Kind::Object); }
  bool key(string_t& name) override {
    if (!Acceptable(name)) return false;
    Value* object = open_.back();
    if (object->members.size() >= MaxItems) return Fail("too many members");
    if (object->Member(name)) return Fail("duplicate key \"" + Printable(name) + "\"");
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value::Kind::Array); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    std::string what = e.what();
    const size_t colon = what.find(": ");
    if (colon != std::string::npos) what.erase(0, colon + 2);
    if (error_.empty()) error_ = Printable(what) + " at byte " + std::to_string(position);
    return false;
  }

 private:
  bool Fail(const std::string& what) {
    if (error_.empty()) error_ = what + " at byte " + std::to_string(*taken_);
    return false;
  }

  bool Acceptable(const std::string& text) {
    if (text.size() > MaxStringBytes) return Fail("string too long");
    if (text.find('\0') != std::string::npos) return Fail("NUL in string");
    return true;
  }

  // Puts a finished value where it belongs: the top, the open array, or the open object under its key.
  Value* Place(Value v) {
    if (open_.empty()) {
      *root_ = std::move(v);
      return root_;
    }
    Value* container = open_.back();
    if (container->kind == Value::Kind::Array) {
      if (container->items.size() >= MaxItems) return Fail("too many elements"), nullptr;
      container->items.push_back(std::move(v));
      return &container->items.back();
    }
    container->members.push_back({std::move(key_), std::move(v)});
    return &container->members.back().value;
  }

  bool Open(Value::Kind kind) {
    if (static_cast<int>(open_.size()) >= maxDepth_) return Fail("nested too deep");
    Value v;
    v.kind = kind;
    Value* placed = Place(std::move(v));
    if (!placed) return false;
    open_.push_back(placed);  // only the innermost container grows, so the outer pointers stay valid
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  int maxDepth_;
  const size_t* taken_;
  Value* root_;
  std::vector<Value*> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

const Value* Value::Member(std::string_view key) const {
  for (const auto& member : members) {
    if (member.name == key) return &member.value;
  }
  return nullptr;
}

bool Parse(std::string_view text, int maxDepth, Value* out, std::string* error) {
  *out = Value{};
  if (text.size() > MaxTextBytes) {
    *error = "text too long at byte " + std::to_string(MaxTextBytes);
    return false;
  }
  size_t taken = 0;
  Builder builder(maxDepth, &taken, out);
  const CountingIterator first{text.data(), &taken};
  const CountingIterator last{text.data() + text.size(), &taken};
  if (Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true)) return true;
  *error = builder.Error().empty() ? "malformed at byte " + std::to_string(taken) : builder.Error();
  *out = Value{};
  return false;
}

std::string Quote(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace json
