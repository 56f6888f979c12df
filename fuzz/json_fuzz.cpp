// Fuzz target for the JSON reader and encoders.
// Besides crashes it checks the properties the rest of the service relies on: whatever parses
// re-encodes to text that parses back to the same value, the canonical form is a fixed point, and
// for decoded maps the web form turns into the canonical form once its extra escapes are undone.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

namespace {

using base::json::Value;

void check(bool ok) {
  if (!ok) std::abort();
}

// Undoes the web form's extra escapes (\u003c \u003e \u0026 \u2028 \u2029) with the same
// odd-run-of-backslashes rule as the line-separator rewrite.
std::string webToCanonical(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '\\') {
      out.push_back(in[i++]);
      continue;
    }
    size_t run = i;
    while (run < in.size() && in[run] == '\\') ++run;
    const size_t count = run - i;
    const std::string_view after = in.substr(run, 5);
    const char* raw = nullptr;
    if (count % 2 == 1) {
      if (after == "u003c") raw = "<";
      if (after == "u003e") raw = ">";
      if (after == "u0026") raw = "&";
      if (after == "u2028") raw = "\xE2\x80\xA8";
      if (after == "u2029") raw = "\xE2\x80\xA9";
    }
    if (raw) {
      out.append(count - 1, '\\');
      out.append(raw);
      i = run + 5;
    } else {
      out.append(count, '\\');
      i = run;
    }
  }
  return out;
}

void exercise(const Value& v) {
  // Accessors must not misbehave on any value.
  (void)v.asInt();
  (void)v.asUint();
  (void)v.asDouble();
  if (v.isObject() && !v.members().empty()) {
    const std::string& k = v.members().front().key;
    check(v.find(k) != nullptr);
    check(v.findExact(k) == &v.members().front().value);
  }
  for (const Value& item : v.items()) exercise(item);
  for (const auto& m : v.members()) exercise(m.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The line-separator rewrite is a pure byte transform: it may only shrink or keep length.
  check(base::json::unescapeLineSeparators(text).size() <= size);

  size_t consumed = 0;
  auto first = base::json::parseFirst(text, &consumed, base::json::ParseOptions{16});
  auto whole = base::json::parse(text, base::json::ParseOptions{16});
  if (whole.ok()) {
    check(first.ok() && base::json::onlyWhitespaceAfter(text, consumed));
    check(first.value() == whole.value());
  }
  if (!first.ok()) {
    check(!whole.ok());
    return 0;
  }
  check(consumed <= size);
  const Value& v = first.value();
  exercise(v);

  const std::string web = base::json::encodeWeb(v);
  auto canonical = base::json::encodeCanonical(v);
  check(canonical.ok());  // numbers that were read always have a JSON form

  auto fromWeb = base::json::parse(web);
  check(fromWeb.ok() && fromWeb.value() == v);
  check(base::json::encodeWeb(fromWeb.value()) == web);

  auto fromCanonical = base::json::parse(canonical.value());
  check(fromCanonical.ok() && fromCanonical.value() == v);
  auto again = base::json::encodeCanonical(fromCanonical.value());
  check(again.ok() && again.value() == canonical.value());

  // Decoded objects are maps, so both forms sort the same way.
  check(webToCanonical(web) == canonical.value());

  // A deep copy encodes the same.
  Value copy = v;
  check(base::json::encodeWeb(copy) == web);
  return 0;
}
