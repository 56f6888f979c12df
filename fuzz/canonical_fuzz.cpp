// Fuzz target for the canonical encoder (the form that gateway signatures and additional data
// cover) over values built directly from the input: strings of any bytes (invalid UTF-8 included),
// ASCII keys, numbers from doubles, records in insertion order. Properties: the encoding reads back
// as JSON; encoding what was read gives the same bytes, except that a byte of invalid UTF-8 (written
// as the escape \ufffd) comes back as the character U+FFFD; the gateway's canonical form is the same
// text; and the web form reads back to the same value as the canonical one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/json.h"
#include "fuzz_support.h"
#include "subscription_v2/client.h"

namespace {

using base::json::Value;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  std::uint8_t byte() { return done() ? 0 : data_[pos_++]; }
  std::string bytes() {
    std::size_t n = byte() % 24;
    n = std::min(n, size_ - pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  double number() {
    double d = 0;
    unsigned char raw[sizeof d] = {};
    for (auto& b : raw) b = byte();
    std::memcpy(&d, raw, sizeof d);
    return d;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The escape \ufffd (one that ends an odd run of reverse solidus characters) as the raw character.
std::string rawReplacementCharacters(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '\\') {
      out.push_back(in[i++]);
      continue;
    }
    std::size_t run = i;
    while (run < in.size() && in[run] == '\\') ++run;
    const std::size_t count = run - i;
    if (count % 2 == 1 && in.substr(run, 5) == "ufffd") {
      out.append(count - 1, '\\');
      out.append("\xEF\xBF\xBD");
      i = run + 5;
    } else {
      out.append(count, '\\');
      i = run;
    }
  }
  return out;
}

Value build(Reader& in, int depth) {
  switch (in.byte() % 8) {
    case 0:
      return Value();
    case 1:
      return Value(in.byte() % 2 == 1);
    case 2: {
      double d = in.number();
      if (!std::isfinite(d)) d = 0;
      return Value::number(d);
    }
    case 3:
      return Value(static_cast<long long>(static_cast<std::int8_t>(in.byte())) * 1000003LL);
    case 4:
    case 5:
      return Value(in.bytes());
    case 6: {
      Value a = Value::array();
      std::size_t n = depth < 6 ? in.byte() % 5 : 0;
      for (std::size_t i = 0; i < n && !in.done(); ++i) a.push(build(in, depth + 1));
      return a;
    }
    default: {
      Value o = in.byte() % 2 ? Value::object() : Value::record();
      std::size_t n = depth < 6 ? in.byte() % 5 : 0;
      for (std::size_t i = 0; i < n && !in.done(); ++i) {
        // Keys are ASCII (control characters included): a key is a name the code chose, and two
        // distinct invalid UTF-8 keys would both encode as U+FFFD.
        std::string key = in.bytes();
        for (char& c : key) c = static_cast<char>(c & 0x7f);
        o.set(std::move(key), build(in, depth + 1));
      }
      return o;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const Value v = build(in, 0);

  auto canonical = base::json::encodeCanonical(v);
  fuzz::check(canonical.ok());
  auto gateway = subscription_v2::canonicalSubscriptionV2JSON(v);
  fuzz::check(gateway.ok() && *gateway == *canonical);

  auto read = base::json::parse(*canonical, base::json::ParseOptions{16});
  fuzz::check(read.ok());
  auto again = base::json::encodeCanonical(*read);
  const std::string expected = rawReplacementCharacters(*canonical);
  fuzz::check(again.ok() && *again == expected);

  const std::string web = base::json::encodeWeb(v);
  auto fromWeb = base::json::parse(web, base::json::ParseOptions{16});
  fuzz::check(fromWeb.ok());
  auto webCanonical = base::json::encodeCanonical(*fromWeb);
  fuzz::check(webCanonical.ok() && *webCanonical == expected);
  return 0;
}
