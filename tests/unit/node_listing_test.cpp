// The node listing answered to the UI: the controller's reply with the flag spliced in.
#include "openclash/node_listing.h"

#include <string>
#include <utility>

#include "base/json.h"

#include <gtest/gtest.h>

namespace {

std::string listingOf(const std::string& reply, bool prepared) {
  auto listing = openclash::nodeListing::of(reply, prepared);
  EXPECT_TRUE(listing.has_value()) << reply;
  if (!listing) return {};
  std::string text = listing->text();
  EXPECT_EQ(text.size(), listing->size()) << reply;
  return text;
}

TEST(NodeListing, PreparedFlagSplicedIntoTheReply) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"proxies":{"a":{"all":["b"]}}})", R"({"proxies":{"a":{"all":["b"]}},"prepared":true})"},
      {" \n{ } \n", R"({ "prepared":true})"},
      {"{}", R"({"prepared":true})"},
      // Only a member of the top level counts: a nested one, a value, and escapes of other
      // characters leave the bytes as they are.
      {R"({"proxies":{"prepared":{"all":[]}}, "n":"prepared"})",
       R"({"proxies":{"prepared":{"all":[]}}, "n":"prepared","prepared":true})"},
      {R"({"\u003cx\u0026":"\"}"})", R"({"\u003cx\u0026":"\"}","prepared":true})"},
      // The web form's escapes, in strings of any depth.
      {"{\"a<b>\":[\"x&y\",\"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xa6\"]}", R"({"a\u003cb\u003e":["x\u0026y","\u2028\u2029)"
                                                                        "\xe2\x80\xa6"
                                                                        R"("],"prepared":true})"},
      // A member "prepared" of the top level is replaced, also when written with escapes.
      {R"({"prepared":"x","b":1})", R"({"b":1,"prepared":true})"},
      {R"({"b":[1],"pr\u0065pared":null})", R"({"b":[1],"prepared":true})"},
  };
  for (auto& [reply, want] : cases) EXPECT_EQ(listingOf(reply, true), want + "\n") << reply;
  EXPECT_EQ(listingOf(R"({"proxies":{}})", false), "{\"proxies\":{},\"prepared\":false}\n");

  for (const char* notObject : {"[]", "[{}]", "\"{}\"", "null", "1", "", "  "}) {
    EXPECT_FALSE(openclash::nodeListing::of(notObject, true).has_value()) << notObject;
  }
}

TEST(NodeListing, DecodesAsTheReplyWithTheFlag) {
  std::string reply = R"({"proxies":{)";
  for (int i = 0; i < 300; ++i) {
    if (i) reply += ",";
    std::string name = "节点 <" + std::to_string(i) + "> & \xe2\x80\xa8";
    reply += "\"" + name + R"(":{"name":")" + name + R"(","type":"Shadowsocks","history":[{"delay":)" +
             std::to_string(40 + i) + "}],\"udp\":" + (i % 2 ? "true" : "false") + "}";
  }
  reply += "}}";
  auto listing = openclash::nodeListing::of(reply, true);
  ASSERT_TRUE(listing.has_value());
  std::string text = listing->text();
  EXPECT_EQ(text.size(), listing->size());
  EXPECT_EQ(text.find_first_of("<>&"), std::string::npos);
  EXPECT_EQ(text.find("\xe2\x80\xa8"), std::string::npos);
  auto got = base::json::parse(text);
  auto want = base::json::parse(reply);
  ASSERT_TRUE(got.ok() && want.ok());
  want->set("prepared", true);
  EXPECT_TRUE(*got == *want);

  // The pieces stop at the first one refused.
  int pieces = 0;
  EXPECT_FALSE(listing->write([&](std::string_view) { return ++pieces < 3; }));
  EXPECT_EQ(pieces, 3);
}

}  // namespace
