// JSON values, reader and the two encoders.

#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace base::json {
namespace {

using namespace std::literals;

// Parses the text and, if the reader refuses it, records a test failure showing the reader's
// message. It then returns a null Value, so the calling test keeps running and its later checks
// fail visibly instead of reading value() from an error result.
Value parsed(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error();
  return r.ok() ? std::move(r).value() : Value();
}

// Uses the same pattern for the canonical encoder, which returns a result that can fail, unlike
// encodeWeb. On failure it returns an empty string, so the caller's comparison also fails and
// shows the input.
std::string canonical(const Value& v) {
  auto r = encodeCanonical(v);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : std::string();
}

// Collects member names in stored order, so tests can check ordering apart from the values.
std::vector<std::string> keys(const Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.members()) out.push_back(m.key);
  return out;
}

TEST(JsonNumbers, LiteralTextSurvivesParseAndBothEncoders) {
  // These literals are out of double range, negative zero, padded with zeros or too long for 64
  // bits. The test expects text() and both encoders to give back the exact characters, so a number
  // keeps its source text rather than a converted value.
  for (std::string lit : {"1.50", "-0", "1e400", "-1e-400", "123456789012345678901234567890",
                          "-18446744073709551617", "2.5E+3", "0.000", "7"}) {
    Value v = parsed(lit);
    ASSERT_TRUE(v.isNumber()) << lit;
    EXPECT_EQ(v.text(), lit);
    EXPECT_EQ(encodeWeb(v), lit);
    EXPECT_EQ(canonical(v), lit);
    // Inside containers too.
    Value doc = parsed("{\"n\":[" + lit + "]}");
    EXPECT_EQ(encodeWeb(doc), "{\"n\":[" + lit + "]}");
  }
}

TEST(JsonNumbers, IntegerAndFloatViews) {
  struct Case {
    const char* lit;
    std::optional<std::int64_t> i;
    std::optional<std::uint64_t> u;
  };
  // Field i is the expected asInt result and u the expected asUint result; nullopt means the view
  // refuses. "9223372036854775808" is one past INT64_MAX, so only asUint accepts it, and
  // "18446744073709551616" is one past UINT64_MAX, so both refuse. "-0" reads as int 0, but asUint
  // refuses it for its sign. "1.0" and "1e2" are whole numbers, yet both integer views refuse any
  // fraction or exponent.
  const Case cases[] = {
      {"42", 42, 42u},
      {"-0", 0, std::nullopt},
      {"-7", -7, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807ull},
      {"9223372036854775808", std::nullopt, 9223372036854775808ull},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Value v = Value::number(c.lit);
    EXPECT_EQ(v.asInt(), c.i) << c.lit;
    EXPECT_EQ(v.asUint(), c.u) << c.lit;
  }
  EXPECT_EQ(Value::number("0.5").asDouble(), 0.5);
  EXPECT_EQ(Value::number("1e2").asDouble(), 100.0);
  EXPECT_EQ(Value::number("1e400").asDouble(), std::nullopt);  // no double that large
  EXPECT_EQ(Value::number("1e-400").asDouble(), 0.0);          // underflow rounds to zero
  // A zero mantissa with a huge negative exponent must still give a value, and the leading minus
  // must survive as the sign bit of -0.0.
  auto negTiny = Value::number("-0.0000e-999").asDouble();
  ASSERT_TRUE(negTiny.has_value());
  EXPECT_TRUE(std::signbit(*negTiny));
  // A literal that is not a number gives nullopt rather than a partial parse of "1".
  EXPECT_EQ(Value::number("1x").asDouble(), std::nullopt);
  EXPECT_EQ(Value("42").asInt(), std::nullopt);  // a string is not a number
  // Values built from C++ integers are numbers, so the integer views accept them, up to the full
  // uint64 range.
  EXPECT_EQ(Value(-5).asInt(), -5);
  EXPECT_EQ(Value(18446744073709551615ull).asUint(), UINT64_MAX);
}

TEST(JsonNumbers, DoublesUseShortestPlainOrExponentForm) {
  // Value::number(double) picks the shortest digits that read back as the same double, which the
  // asDouble check below confirms. Large values stay plain through 1e20 (21 digits), and 1e21
  // switches to "1e+21". Small values stay plain through 0.000001, and 1e-7 switches to exponent
  // form with no plus sign.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},          {0.1, "0.1"},       {-0.0, "-0"},      {100.0, "100"},
      {1e20, "100000000000000000000"},         {1e21, "1e+21"},   {1e-6, "0.000001"},
      {1e-7, "1e-7"},      {1.5e-7, "1.5e-7"}, {-1e-100, "-1e-100"},
      {123456789.125, "123456789.125"},        {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [d, text] : cases) {
    Value v = Value::number(d);
    EXPECT_EQ(v.text(), text);
    EXPECT_EQ(v.asDouble(), d) << text;
  }
}

TEST(JsonNumbers, NumbersWithoutJsonFormAreNullOnTheWebAndRefusedCanonically) {
  // Value::number accepts NaN, the infinities and literals that are not JSON numbers ("1.", "+1",
  // "0x10") without complaint. encodeWeb writes null for them, and encodeCanonical refuses the
  // whole document.
  for (Value v : {Value::number(NAN), Value::number(INFINITY), Value::number(-INFINITY),
                  Value::number("1."), Value::number("+1"), Value::number("0x10")}) {
    // Putting the bad number after a good element shows that only that element becomes null, and
    // the comma and the rest of the document stay.
    Value doc = Value::array();
    doc.push(1);
    doc.push(v);
    EXPECT_EQ(encodeWeb(doc), "[1,null]") << v.text();
    EXPECT_FALSE(encodeCanonical(doc).ok()) << v.text();
  }
  // An empty literal is an unset number: zero.
  EXPECT_EQ(encodeWeb(Value::number("")), "0");
  // The canonical encoder also writes an unset number as zero rather than refusing it.
  EXPECT_EQ(canonical(Value::number("")), "0");
}

TEST(JsonObjects, LastDuplicateWinsAtTheFirstPosition) {
  // The reader keeps one member per name, at the position where the name first appears but holding
  // its last value. Here "a" stays first but ends up holding {"x":true}, and "b" ends up null.
  Value v = parsed(R"({"a":1,"b":2,"a":{"x":true},"c":3,"b":null})");
  EXPECT_EQ(keys(v), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(encodeWeb(v), R"({"a":{"x":true},"b":null,"c":3})");

  // Larger objects take another path: 40 distinct names, then every even one again.
  std::string text = "{";
  // Writes k0..k39 with values 0..39 and then repeats every even name with "late", leaving a
  // trailing comma that the next step replaces.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (int i = 0; i < 40; i += 2) text += "\"k" + std::to_string(i) + "\":\"late\",";
  // Replaces the trailing comma with the closing brace so the text is a valid object.
  text.back() = '}';
  Value big = parsed(text);
  // Sixty members are read but 40 remain, so every repeated name was merged into its first slot.
  ASSERT_EQ(big.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    const auto& m = big.members()[i];
    EXPECT_EQ(m.key, "k" + std::to_string(i));
    if (i % 2 == 0) {
      EXPECT_EQ(m.value, Value("late"));
    } else {
      // Odd members keep their first value; since numbers are stored as literal text, the test
      // compares text().
      EXPECT_EQ(m.value.text(), std::to_string(i));
    }
  }

  // set() replaces in place as well.
  Value r = Value::record();
  r.set("z", 1);
  r.set("a", 2);
  // Setting an existing name replaces its value but keeps its position, so "z" stays ahead of "a".
  r.set("z", 3);
  EXPECT_EQ(encodeWeb(r), R"({"z":3,"a":2})");
  // erase reports whether a member was removed; the second call finds nothing and returns false.
  EXPECT_TRUE(r.erase("z"));
  EXPECT_FALSE(r.erase("z"));
  EXPECT_EQ(encodeWeb(r), R"({"a":2})");
}

TEST(JsonObjects, FindPrefersExactThenFirstCaseInsensitiveMatch) {
  // find tries an exact name match first. Failing that, it takes the first member, in stored
  // order, whose name matches when ASCII case is ignored. For "tOkEn" there is no exact match and
  // three case-insensitive ones, so the first one, "Token" holding "t1", wins.
  Value v = parsed(R"({"Token":"t1","token":"t2","TOKEN":"t3","Other":5})");
  EXPECT_EQ(v.find("token")->text(), "t2");
  EXPECT_EQ(v.find("TOKEN")->text(), "t3");
  EXPECT_EQ(v.find("tOkEn")->text(), "t1");
  // findExact does no case folding.
  EXPECT_EQ(v.findExact("tOkEn"), nullptr);
  EXPECT_EQ(v.find("other")->text(), "5");
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(v.getString("TOKEN"), "t3");
  EXPECT_EQ(v.getString("other"), "");  // a number, not a string
  // Calling find on a non-object gives nullptr instead of failing.
  EXPECT_EQ(Value("x").find("x"), nullptr);
  // Only ASCII letters fold.
  Value u = parsed(R"({"\u00c9":1})");
  // The escape is stored as its UTF-8 bytes, and a lookup with different non-ASCII bytes finds
  // nothing.
  EXPECT_EQ(u.find("\xc3\xa9"), nullptr);
}

TEST(JsonEncode, WebEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash/", R"("back\\slash/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80", "\"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(encodeWeb(Value(in)), out);
    // appendWebString appends to what is already in the buffer and must give the same bytes as
    // encodeWeb of a string value.
    std::string appended = "x";
    appendWebString(appended, in);
    EXPECT_EQ(appended, "x" + out);
  }
  // Member names go through the same escaping.
  Value o = Value::object();
  // Member names are escaped like string values.
  o.set("<k>", "v");
  EXPECT_EQ(encodeWeb(o), R"({"\u003ck\u003e":"v"})");
}

TEST(JsonEncode, CanonicalEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"<&>", R"("<&>")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x0b\x1f\x7f", 4), "\"\\u0000\\u000b\\u001f\x7f\""},
      {"a\nb\xe2\x80\xa8", "\"a\\nb\xe2\x80\xa8\""},
      {"\xe2\x80\xa9", "\"\xe2\x80\xa9\""},
      {"\\u2028", R"("\\u2028")"},  // a reverse solidus and letters stay what they are
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical(Value(in)), out);
}

TEST(JsonEncode, InvalidUtf8BecomesOneReplacementPerByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xff", "\\ufffd"},
      {"a\xe2\x80" "b", "a\\ufffd\\ufffdb"},           // truncated sequence
      {"\xc0\xaf", "\\ufffd\\ufffd"},                  // overlong
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},       // encoded surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xe2\x80", "\\ufffd\\ufffd"},                  // cut at the end
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                // a real U+FFFD is kept raw
  };
  for (const auto& [in, body] : cases) {
    EXPECT_EQ(encodeWeb(Value(in)), "\"" + body + "\"");
    EXPECT_EQ(canonical(Value(in)), "\"" + body + "\"");
  }
  // The reader refuses invalid UTF-8 in strings and names.
  EXPECT_FALSE(parse("\"\xff\"").ok());
  EXPECT_FALSE(parse("{\"\xc0\xaf\":1}").ok());
}

TEST(JsonEncode, ObjectOrderByKindAndEncoder) {
  // A record keeps insertion order in web output, while an object is sorted by name bytes even
  // there. The canonical form sorts every object. Uppercase ASCII comes before lowercase ("Alpha"
  // < "alpha" < "zeta"), a prefix comes before its extensions ("a" < "ab"), and the lead byte 0xc3
  // sorts after every ASCII byte.
  Value inner = Value::record();
  inner.set("zeta", 1);
  inner.set("Alpha", 2);
  inner.set("alpha", 3);
  Value map = Value::object();
  map.set("b", "x");
  map.set("\xc3\xa9", 0);  // non-ASCII sorts after ASCII
  map.set("ab", true);
  map.set("a", nullptr);
  Value top = Value::record();
  top.set("list", Value(Array{inner, map}));
  top.set("first", inner);

  EXPECT_EQ(encodeWeb(top),
            "{\"list\":[{\"zeta\":1,\"Alpha\":2,\"alpha\":3},"
            "{\"a\":null,\"ab\":true,\"b\":\"x\",\"\xc3\xa9\":0}],"
            "\"first\":{\"zeta\":1,\"Alpha\":2,\"alpha\":3}}");
  EXPECT_EQ(canonical(top),
            "{\"first\":{\"Alpha\":2,\"alpha\":3,\"zeta\":1},"
            "\"list\":[{\"Alpha\":2,\"alpha\":3,\"zeta\":1},"
            "{\"a\":null,\"ab\":true,\"b\":\"x\",\"\xc3\xa9\":0}]}");

  // Same members inserted in any order give the same canonical bytes.
  Value a = Value::record(), b = Value::record();
  a.set("b", 1);
  a.set("a", "<&>");
  b.set("a", "<&>");
  b.set("b", 1);
  EXPECT_EQ(canonical(a), R"({"a":"<&>","b":1})");
  EXPECT_EQ(canonical(a), canonical(b));

  // Many members (beyond the small inline sort buffer).
  Value many = Value::object();
  // Inserts 30 one-character names from '^' ('A'+29) down to 'A', so sorting must reverse the
  // insertion order completely.
  for (int i = 29; i >= 0; --i) many.set(std::string(1, static_cast<char>('A' + i)), i);
  std::string enc = canonical(many);
  // The first 13 characters are exactly {"A":0,"B":1, and the last 8 are ,"^":29}.
  EXPECT_EQ(enc.substr(0, 13), R"({"A":0,"B":1,)");
  EXPECT_EQ(enc.substr(enc.size() - 8), R"(,"^":29})");
}

TEST(JsonEncode, ScalarsAndEmptyContainers) {
  EXPECT_EQ(encodeWeb(parsed(R"([null,true,false,[],{},""])")), R"([null,true,false,[],{},""])");
  // A default-constructed Value is null.
  EXPECT_EQ(encodeWeb(Value()), "null");
  EXPECT_EQ(encodeWeb(Value::record()), "{}");
  EXPECT_EQ(encodeWeb(Value(-12)), "-12");
  EXPECT_EQ(encodeWeb(Value(7u)), "7");
}

TEST(JsonParse, TrailingTextAndFirstValueOffsets) {
  // parseFirst reads one value, and consumed points past it and past any white space that follows.
  // For "{} {}" that is 3, the two braces plus a space. For "01" it is 1, because a leading zero
  // is already a complete number. parse refuses anything left after that, with the message checked
  // below.
  struct Case {
    std::string_view text;
    bool whole;       // parse() accepts it
    size_t consumed;  // parseFirst() offset
    bool onlySpace;   // nothing but white space after that offset
  };
  const Case cases[] = {
      {"{\"a\":1}", true, 7, true},
      {"  [1] \n\t\r", true, 9, true},
      {"{} {}", false, 3, false},
      {"{\"a\":1}{\"b\":2}", false, 7, false},
      {"[1]x", false, 3, false},
      {"1 2", false, 2, false},
      {"01", false, 1, false},
      {"null,", false, 4, false},
      {"\"s\"\0"sv, false, 3, false},
  };
  for (const Case& c : cases) {
    const std::string_view text = c.text;
    // The 999 sentinel proves that parseFirst writes consumed on success.
    size_t consumed = 999;
    auto first = parseFirst(text, &consumed);
    ASSERT_TRUE(first.ok()) << c.text << ": " << first.error();
    EXPECT_EQ(consumed, c.consumed) << c.text;
    EXPECT_EQ(onlyWhitespaceAfter(text, consumed), c.onlySpace) << c.text;
    auto whole = parse(text);
    EXPECT_EQ(whole.ok(), c.whole) << c.text;
    if (!c.whole) {
      EXPECT_EQ(whole.error(), "invalid character after top-level value");
    }
  }
  // An offset beyond the end counts as nothing left.
  EXPECT_TRUE(onlyWhitespaceAfter("ab", 5));
  // parseFirst never looks past the first value.
  size_t consumed = 0;
  EXPECT_TRUE(parseFirst("{\"a\":1} \xff garbage {", &consumed).ok());
  EXPECT_EQ(consumed, 8u);
  // On failure consumed goes back to 0, even though the previous call left it at 8.
  EXPECT_FALSE(parseFirst("[1", &consumed).ok());
  EXPECT_EQ(consumed, 0u);
}

TEST(JsonParse, MalformedInputIsRefused) {
  // Input that ends before a value is complete, including empty or blank input and the prefix
  // "tru", gives "unexpected end". Every other error, including comments, single quotes, NaN, a
  // leading plus, a trailing comma and a raw tab inside a string, gives "invalid JSON syntax".
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"[1,]", "invalid JSON syntax"},
      {"{a:1}", "invalid JSON syntax"},
      {"'x'", "invalid JSON syntax"},
      {"\"a\tb\"", "invalid JSON syntax"},  // raw control character in a string
      {"NaN", "invalid JSON syntax"},
      {"[1 2]", "invalid JSON syntax"},
      {"/*c*/1", "invalid JSON syntax"},
      {"\"\\x\"", "invalid JSON syntax"},
      {"+1", "invalid JSON syntax"},
      {"1.", "invalid JSON syntax"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(JsonParse, DepthLimit) {
  // The helper builds depth nested arrays, or objects each holding key "k", around a single 0.
  auto nested = [](size_t depth, bool objects) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
    s += "0";
    for (size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    // The default limit allows 64 levels and refuses 65. ParseOptions{2} lowers it to 2, and
    // parseFirst honours it and accepts a null consumed pointer.
    EXPECT_TRUE(parse(nested(64, objects)).ok());
    auto r = parse(nested(65, objects));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "JSON nesting too deep");
    EXPECT_TRUE(parse(nested(2, objects), ParseOptions{2}).ok());
    EXPECT_FALSE(parse(nested(3, objects), ParseOptions{2}).ok());
    EXPECT_FALSE(parseFirst(nested(3, objects), nullptr, ParseOptions{2}).ok());
  }
}

TEST(JsonParse, StringsWithEscapesAndLongPieces) {
  Value v = parsed(R"({"k\u00e9y":"a\"b\\c\/d\n\u0041\ud83d\ude00\u2028"})");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v.members()[0].key, "k\xc3\xa9y");
  EXPECT_EQ(v.members()[0].value.text(), "a\"b\\c/d\nA\xf0\x9f\x98\x80\xe2\x80\xa8");
  // Strings long enough to reach the handler in several pieces.
  std::string longText(100000, 'x');
  longText[50000] = '\n';
  // The decoded length is 50000 + 1 + 49999 = 100000, with the newline at index 50000, which
  // matches longText.
  Value big = parsed("[\"" + std::string(50000, 'x') + "\\n" + std::string(49999, 'x') + "\"]");
  EXPECT_EQ(big.items()[0].text(), longText);
}

TEST(JsonLineSeparators, OnlyOddBackslashRunsAreEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("\u2028")", "\"\xe2\x80\xa8\""},
      {R"("\u2029")", "\"\xe2\x80\xa9\""},
      {R"("\\u2028")", R"("\\u2028")"},                 // escaped reverse solidus, then letters
      {R"("\\\u2029")", "\"\\\\\xe2\x80\xa9\""},        // three: one escaped solidus, then U+2029
      {R"("\\\\u2029")", R"("\\\\u2029")"},
      {R"("\\\\\u2028x")", "\"\\\\\\\\\xe2\x80\xa8x\""},
      {R"("\u2027\u202")", R"("\u2027\u202")"},
      {R"(\u2028\u2029)", "\xe2\x80\xa8\xe2\x80\xa9"},
      {"\\", "\\"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unescapeLineSeparators(in), out) << in;
}

TEST(JsonRoundTrip, ParseEncodeParseKeepsTheValue) {
  // The text mixes literal-preserved numbers, a name holding U+2028 and <&>, and both real and
  // escaped line separators.
  const std::string text =
      "{\"z\":[1.50,-0,1e400,{\"\xe2\x80\xa8<&>\":\"\\u2028\\\\u2029\\u0001\xf0\x9f\x98\x80\"}],"
      "\"a\":{\"b\":{\"c\":[true,false,null,\"\"]}},\"Z\":\"\\\"\\n\"}";
  Value v = parsed(text);
  std::string web = encodeWeb(v);
  std::string canon = canonical(v);
  // Both encodings must parse back to an equal value, and each encoder must reproduce its own
  // output exactly.
  EXPECT_EQ(parsed(web), v);
  EXPECT_EQ(parsed(canon), v);
  EXPECT_EQ(canonical(parsed(canon)), canon);
  EXPECT_EQ(encodeWeb(parsed(web)), web);
  // For maps the two forms differ only in the web form's extra escapes.
  EXPECT_NE(web, canon);
  // The canonical form leaves < raw everywhere, while the web form escapes the name's <&> run.
  EXPECT_EQ(canon.find("\\u003c"), std::string::npos);
  EXPECT_NE(web.find("\\u003c\\u0026\\u003e"), std::string::npos);
}

TEST(JsonValue, CopiesAreDeepAndSelfAssignmentFromChildrenIsSafe) {
  Value original = parsed(R"({"list":[{"x":1}],"obj":{"y":"s"}})");
  // A copy shares nothing with the original: editing a nested array element and a nested object
  // leaves the original's output unchanged. In the copy, "new" is written before "y", so this
  // parsed object is encoded in sorted order.
  Value copy = original;
  copy.find("list")->items()[0].set("x", 2);
  copy.find("obj")->set("new", true);
  EXPECT_EQ(encodeWeb(original), R"({"list":[{"x":1}],"obj":{"y":"s"}})");
  EXPECT_EQ(encodeWeb(copy), R"({"list":[{"x":2}],"obj":{"new":true,"y":"s"}})");
  EXPECT_FALSE(copy == original);

  Value assigned;
  assigned = original;
  EXPECT_EQ(assigned, original);
  // Self-assignment must keep the value intact.
  assigned = assigned;  // NOLINT: self-assignment keeps the value
  EXPECT_EQ(assigned, original);

  // Replacing a value by one of its own children, by copy and by move.
  Value parent = original;
  // The child lives inside the value being overwritten, and the test expects its contents to
  // survive the copy.
  parent = *parent.find("obj");
  EXPECT_EQ(encodeWeb(parent), R"({"y":"s"})");
  Value parent2 = original;
  // The same holds when moving out of a child of the destination.
  parent2 = std::move(parent2.find("list")->items()[0]);
  EXPECT_EQ(encodeWeb(parent2), R"({"x":1})");

  // Moves leave the source null.
  Value from = original;
  Value to = std::move(from);
  // A moved-from Value is null.
  EXPECT_TRUE(from.isNull());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(to, original);
}

TEST(JsonValue, EqualityAndContainerAccess) {
  // Equality ignores object member order but compares arrays in order and numbers by literal text,
  // so 1.0 differs from 1 and the string "1" differs from the number 1.
  EXPECT_EQ(parsed(R"({"a":1,"b":[2]})"), parsed(R"({"b":[2],"a":1})"));
  EXPECT_FALSE(parsed("1.0") == parsed("1"));  // literal text differs
  EXPECT_FALSE(parsed("[1,2]") == parsed("[2,1]"));
  EXPECT_FALSE(parsed("\"1\"") == parsed("1"));
  EXPECT_FALSE(parsed(R"({"a":1})") == parsed(R"({"a":1,"b":1})"));

  // Building from null turns the value into the container asked for.
  Value arr;
  // push on a null Value turns it into an array. set on a null Value turns it into an object whose
  // ordered() is false.
  arr.push(1);
  EXPECT_TRUE(arr.isArray());
  Value obj;
  obj.set("k", "v");
  EXPECT_TRUE(obj.isObject());
  EXPECT_FALSE(obj.ordered());
  // Read-only access to the wrong kind sees an empty container.
  const Value scalar = 5;
  // Read-only access on a scalar gives empty items and members and size 0, rather than failing.
  EXPECT_TRUE(scalar.items().empty());
  EXPECT_TRUE(scalar.members().empty());
  EXPECT_EQ(scalar.size(), 0u);
}

}  // namespace
}  // namespace base::json
