/*
 * Checks parse_safetensors on files built in memory. make_file joins a length field, a header text
 * and raw floats, and the tests either read the tensors back through values() or expect a failure
 * value. The broken files are each made wrong in a chosen way, and a label names the case when an
 * expectation fails.
 */
#include "models/safetensors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace korvex::models {
namespace {

// A file from a header text and raw data; `length_field` overrides the 8-byte length.
std::vector<std::byte> make_file(const std::string& header, const std::vector<float>& data,
                                 std::uint64_t length_field = UINT64_MAX) {
    // UINT64_MAX stands for "use the real header size", so that value itself cannot be written as
    // a length field.
    const std::uint64_t length = length_field == UINT64_MAX ? header.size() : length_field;
    std::vector<std::byte> file(8 + header.size() + data.size() * sizeof(float));
    std::memcpy(file.data(), &length, 8);
    std::memcpy(file.data() + 8, header.data(), header.size());
    if (!data.empty()) std::memcpy(file.data() + 8 + header.size(), data.data(), data.size() * sizeof(float));
    return file;
}

TEST(ParseSafetensors, ReadsTensorsAtTheirOffsets) {
    // The header lists w before b while the data holds b first, so a reader that ignored the
    // offsets would mix them up. The three spaces join the header literal and count in its length,
    // which makes them trailing whitespace for the JSON parser.
    const auto file = make_file(
        R"({"w":{"dtype":"F32","shape":[2,2],"data_offsets":[8,24]},"b":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})"
        "   ",
        {0.5f, -1.0f, 1.0f, 2.0f, 3.0f, 4.0f});
    const auto parsed = parse_safetensors(file);
    ASSERT_TRUE(parsed) << parsed.failure().message;
    const TensorMap& tensors = parsed.value();
    ASSERT_EQ(tensors.size(), 2u);
    EXPECT_EQ(tensors.at("w").shape, (std::vector<std::uint64_t>{2, 2}));
    EXPECT_EQ(tensors.at("w").values(), (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
    EXPECT_EQ(tensors.at("b").values(), (std::vector<float>{0.5f, -1.0f}));
}

TEST(ParseSafetensors, AcceptsTextMetadataAndScalars) {
    // An empty shape has product 1, so the scalar takes 4 bytes. The metadata entry is checked but
    // not stored, which leaves one tensor in the map.
    const auto file = make_file(
        R"({"__metadata__":{"format":"pt"},"s":{"dtype":"F32","shape":[],"data_offsets":[0,4]}})", {7.0f});
    const auto parsed = parse_safetensors(file);
    ASSERT_TRUE(parsed) << parsed.failure().message;
    EXPECT_EQ(parsed.value().size(), 1u);
    EXPECT_EQ(parsed.value().at("s").values(), std::vector<float>{7.0f});
}

struct BrokenFile {
    const char* what;
    std::vector<std::byte> bytes;
};

TEST(ParseSafetensors, EveryBrokenFileIsAnErrorValue) {
    const std::string good = R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    // Some cases pass a careless check. Length UINT64_MAX - 3 plus 8 wraps to 4. The shape 2^32 *
    // 2^32 * 4 = 2^66 wraps to 0 and would match the empty range [0,0] without the overflow guard.
    // The reversed offsets use a zero size, so that their order is what is wrong. In the truncated
    // header the length field matches the shortened text, so the JSON parser has to reject it.
    std::vector<BrokenFile> cases = {
        {"empty", {}},
        {"truncated length field", std::vector<std::byte>(5)},
        {"huge length field", make_file(good, {1, 2}, UINT64_MAX - 3)},
        {"length one past the end", make_file(good, {}, good.size() + 1)},
        {"truncated header", make_file(good.substr(0, good.size() - 3), {1, 2})},
        {"header not an object", make_file("[1,2]", {})},
        {"entry not an object", make_file(R"({"w":3})", {})},
        {"non-F32 dtype", make_file(R"({"w":{"dtype":"F16","shape":[2],"data_offsets":[0,4]}})", {1})},
        {"dtype not text", make_file(R"({"w":{"dtype":1,"shape":[2],"data_offsets":[0,8]}})", {1, 2})},
        {"missing shape", make_file(R"({"w":{"dtype":"F32","data_offsets":[0,8]}})", {1, 2})},
        {"unknown member", make_file(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8],"x":1}})", {1, 2})},
        {"negative size", make_file(R"({"w":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", {1, 2})},
        {"offsets past the data", make_file(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", {1})},
        {"offsets reversed", make_file(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", {1, 2})},
        {"offsets not a pair", make_file(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0]}})", {1})},
        {"huge offset", make_file(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[18446744073709551612,18446744073709551615]}})", {1})},
        {"size does not match range", make_file(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", {1, 2})},
        {"shape product overflows", make_file(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296,4],"data_offsets":[0,0]}})", {})},
        {"metadata not text", make_file(R"({"__metadata__":{"a":1}})", {})},
        {"binary garbage header", make_file(std::string("\xff\xfe{\x01", 4), {})},
    };
    for (const BrokenFile& broken : cases) {
        const auto parsed = parse_safetensors(broken.bytes);
        EXPECT_FALSE(parsed) << broken.what;
        // EXPECT_FALSE lets the test go on, so the message is read only when there is a failure to
        // read.
        if (!parsed) {
            EXPECT_FALSE(parsed.failure().message.empty()) << broken.what;
        }
    }
}

}  // namespace
}  // namespace korvex::models
