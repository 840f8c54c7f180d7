/*
 * Checks parse_json from the caller's side: well-formed text must yield the right values, and
 * malformed text must come back as a failure value. Accepted input is read back through the
 * result's fields and find(). Rejected input comes from a table of short texts and from one very
 * deep text that tests the nesting limit.
 */
#include "models/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvex::models {
namespace {

TEST(ParseJson, ReadsNestedValuesInDocumentOrder) {
    const auto parsed = parse_json(R"( {"a": [1, 2.5, -3e2], "b": {"c": "x\"\u00e9\ud83d\ude00"}, "d": [true, false, null]} )");
    ASSERT_TRUE(parsed) << parsed.failure().message;
    const JsonValue& root = parsed.value();
    ASSERT_EQ(root.members.size(), 3u);
    EXPECT_EQ(root.members[0].name, "a");
    const JsonValue& a = *root.find("a");
    ASSERT_EQ(a.items.size(), 3u);
    EXPECT_TRUE(a.items[0].is_unsigned_integer);
    EXPECT_EQ(a.items[0].unsigned_integer, 1u);
    EXPECT_FALSE(a.items[1].is_unsigned_integer);
    EXPECT_DOUBLE_EQ(a.items[1].number, 2.5);
    EXPECT_DOUBLE_EQ(a.items[2].number, -300.0);
    EXPECT_FALSE(a.items[2].is_unsigned_integer);
    EXPECT_EQ(root.find("b")->find("c")->text, "x\"\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(root.find("d")->items[2].kind, JsonValue::Kind::null_value);
}

TEST(ParseJson, KeepsExactUnsignedIntegersUpTo64Bits) {
    // The first number is 2^64 - 1, the largest that fits. The second is one more, so it must
    // still parse but without the exact-integer flag.
    const auto parsed = parse_json("[18446744073709551615, 18446744073709551616]");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed.value().items[0].is_unsigned_integer);
    EXPECT_EQ(parsed.value().items[0].unsigned_integer, 18446744073709551615ull);
    EXPECT_FALSE(parsed.value().items[1].is_unsigned_integer);
}

TEST(ParseJson, RejectsEveryMalformedText) {
    const std::string cases[] = {
        "",          "   ",         "{",          "{\"a\" 1}",  "{\"a\":1,}",     "[1,]",       "[1 2]",
        "01",        "1.",          ".5",         "-",          "1e",             "+1",         "tru",
        "nul",       "\"abc",       "\"\\x\"",    "\"\\u12\"",  "\"\\ud800\"",    "\"\\udc00x\"", "\"a\nb\"",
        "{\"a\":1,\"a\":2}",        "{1:2}",      "[1] [2]",    "{\"a\":1}x",     "NaN",        "[\"\\",
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(parse_json(text)) << "accepted: " << text;
    }
}

TEST(ParseJson, BoundsNestingDepthInsteadOfOverflowingTheStack) {
    const std::string deep(100000, '[');
    const auto parsed = parse_json(deep);
    ASSERT_FALSE(parsed);
    // The text is also unclosed, so only the message shows that the depth limit stopped it and not
    // the missing brackets.
    EXPECT_NE(parsed.failure().message.find("nesting"), std::string::npos);
    std::string allowed(max_json_depth, '[');
    allowed += std::string(max_json_depth, ']');
    EXPECT_TRUE(parse_json(allowed));
}

}  // namespace
}  // namespace korvex::models
