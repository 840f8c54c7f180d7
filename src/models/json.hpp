#pragma once
/// A small strict JSON parser for safetensors headers. It accepts exactly the
/// JSON grammar (RFC 8259), bounds nesting depth, and reports every malformed
/// input as a failure value; it never reads outside the given text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace korvex::models {

struct JsonMember;

/// One parsed JSON value.
struct JsonValue {
    enum class Kind { null_value, boolean, number, string, array, object };

    Kind kind = Kind::null_value;
    bool boolean = false;
    /// The number's value as a double (also set for integers).
    double number = 0.0;
    /// True when the number was written as a non-negative integer that fits 64 bits.
    bool is_unsigned_integer = false;
    /// The exact value when `is_unsigned_integer`.
    std::uint64_t unsigned_integer = 0;
    /// Decoded UTF-8 text of a string.
    std::string text;
    /// Elements of an array, in order.
    std::vector<JsonValue> items;
    /// Members of an object, in document order; keys are unique.
    std::vector<JsonMember> members;

    /// The member named `key`, or nullptr.
    const JsonValue* find(std::string_view key) const;
};

/// One member of a JSON object. A record rather than a pair: a pair of an
/// incomplete type is not allowed, and clang with libstdc++ rejects it.
struct JsonMember {
    std::string name;
    JsonValue value;
};

/// Deepest nesting of arrays and objects that the parser accepts.
inline constexpr int max_json_depth = 64;

/// Parses `text` as one JSON value surrounded by optional whitespace.
Result<JsonValue> parse_json(std::string_view text);

}  // namespace korvex::models
