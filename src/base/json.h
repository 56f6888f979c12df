// JSON values with numbers kept as their exact text, a strict and a lenient reader, and the two
// encoders the service speaks: the web form (HTML-safe escapes) and the canonical signing form.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace base::json {

class Value;
using Array = std::vector<Value>;

class Value {
 public:
  enum class Kind { null, boolean, number, string, array, object };
  struct Member;
  using Members = std::vector<Member>;

  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : kind_(Kind::boolean), bool_(b) {}  // NOLINT
  Value(int v) : Value(static_cast<long long>(v)) {}  // NOLINT
  Value(long v) : Value(static_cast<long long>(v)) {}  // NOLINT
  Value(long long v) : kind_(Kind::number), text_(std::to_string(v)) {}  // NOLINT
  Value(unsigned v) : Value(static_cast<std::uint64_t>(v)) {}  // NOLINT
  Value(unsigned long v) : kind_(Kind::number), text_(std::to_string(v)) {}  // NOLINT
  Value(unsigned long long v) : kind_(Kind::number), text_(std::to_string(v)) {}  // NOLINT
  Value(const char* s) : kind_(Kind::string), text_(s) {}  // NOLINT
  Value(std::string s) : kind_(Kind::string), text_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : kind_(Kind::string), text_(s) {}  // NOLINT
  Value(Array a);  // NOLINT

  // A number from its literal text (not checked here; the reader only produces valid ones).
  static Value number(std::string literal);
  // A float written in the shortest round-trip form.
  static Value number(double v);
  // An object whose members are encoded sorted by name (a map).
  static Value object();
  // An object whose members are encoded in insertion order (a record with declared fields).
  static Value record();
  static Value array();

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::null; }
  bool isBool() const { return kind_ == Kind::boolean; }
  bool isNumber() const { return kind_ == Kind::number; }
  bool isString() const { return kind_ == Kind::string; }
  bool isArray() const { return kind_ == Kind::array; }
  bool isObject() const { return kind_ == Kind::object; }

  bool boolean() const { return bool_; }
  // String contents, or the literal text of a number.
  const std::string& text() const { return text_; }
  // Integer views of a number; nullopt when the literal is not an integer in range.
  std::optional<std::int64_t> asInt() const;
  std::optional<std::uint64_t> asUint() const;
  std::optional<double> asDouble() const;

  // Arrays. The non-const container accessors (items, push, members, set) turn a value of another
  // kind into an empty container of the kind asked for; the const ones see an empty container.
  Array& items();
  const Array& items() const;
  Value& push(Value v);

  // Objects. `members()` is in insertion order; setting an existing name replaces it in place
  // (so decoding keeps the last duplicate).
  Members& members();
  const Members& members() const;
  bool ordered() const { return ordered_; }
  Value& set(std::string key, Value v);
  bool erase(std::string_view key);
  // Exact name first, then ASCII case-insensitive.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  const Value* findExact(std::string_view key) const;
  // Convenience: member text when it is a string, else empty.
  std::string getString(std::string_view key) const;
  size_t size() const;

  bool operator==(const Value& o) const;

 private:
  Kind kind_ = Kind::null;
  bool bool_ = false;
  bool ordered_ = false;
  std::string text_;
  std::shared_ptr<Array> array_;      // copy-on-write not needed; values are copied deeply
  std::shared_ptr<Members> members_;  // see copy constructor
 public:
  Value(const Value& o);
  // Moves leave the source null. Assigning one of a value's own children to it is safe.
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() = default;
};

struct Value::Member {
  std::string key;
  Value value;
};

inline Value::Value(Value&& o) noexcept
    : kind_(o.kind_),
      bool_(o.bool_),
      ordered_(o.ordered_),
      text_(std::move(o.text_)),
      array_(std::move(o.array_)),
      members_(std::move(o.members_)) {
  o.kind_ = Kind::null;
  o.bool_ = false;
  o.ordered_ = false;
  o.text_.clear();
}

inline Value& Value::operator=(Value&& o) noexcept {
  // Take the source out first: it may live inside the containers this value is about to drop.
  Value taken(std::move(o));
  std::swap(kind_, taken.kind_);
  std::swap(bool_, taken.bool_);
  std::swap(ordered_, taken.ordered_);
  text_.swap(taken.text_);
  array_.swap(taken.array_);
  members_.swap(taken.members_);
  return *this;
}

struct ParseOptions {
  size_t maxDepth = 64;
  // Objects become records holding every member in the order read, repeated names included;
  // otherwise maps where a repeated name keeps its first place and its last value.
  bool keepRepeated = false;
};

// Exactly one value; white space around it is allowed; anything else after it is an error.
Result<Value> parse(std::string_view text, ParseOptions opts = {});
// The first value; `consumed` receives the offset just after it, white space that follows it
// included (trailing text is not examined).
Result<Value> parseFirst(std::string_view text, size_t* consumed, ParseOptions opts = {});
// True when only white space remains from `offset` on.
bool onlyWhitespaceAfter(std::string_view text, size_t offset);

// Web form: map members sorted by name, records in insertion order, `<` `>` `&` U+2028 U+2029
// escaped as \u003c \u003e \u0026 \u2028 \u2029, invalid UTF-8 as \ufffd. No trailing line feed.
std::string encodeWeb(const Value& v);
// Canonical signing form: every object sorted by name (byte order), minimal escapes, U+2028/U+2029
// raw, invalid UTF-8 as \ufffd, numbers as their text. No trailing line feed.
Result<std::string> encodeCanonical(const Value& v);
// Append a JSON string literal in the web form.
void appendWebString(std::string& out, std::string_view s);
// Rewrites the escapes \u2028 and \u2029 in encoded JSON to the raw characters. Only an escape that
// ends an odd run of reverse solidus characters is one; an even run is escaped reverse solidi.
std::string unescapeLineSeparators(std::string_view encoded);

}  // namespace base::json
