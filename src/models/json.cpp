/*
 * Parses JSON text into a JsonValue tree by recursive descent. parse_json runs a new Parser, whose
 * parse_document reads one value and insists that nothing but whitespace follows. parse_value
 * picks a routine by the first character, and objects and arrays call back into it with a growing
 * depth. All routines share one read position; on failure they return false up the call chain,
 * while the first error message waits in the parser to be turned into a Failure.
 */
#include "models/json.hpp"

#include <charconv>
#include <cstdlib>
#include <utility>

namespace korvex::models {
namespace {

// Holds a view, not a copy, so the text must stay alive while parsing. One instance serves one
// document, since neither the position nor the error is ever reset.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Result<JsonValue> parse_document() {
        JsonValue value;
        skip_whitespace();
        // A false result implies that fail has run, so error_ holds a message here.
        if (!parse_value(value, 0)) return Failure{error_};
        skip_whitespace();
        if (position_ != text_.size()) return fail_result("unexpected text after the JSON value");
        return value;
    }

private:
    Result<JsonValue> fail_result(const std::string& message) {
        fail(message);
        return Failure{error_};
    }

    bool fail(const std::string& message) {
        // Keeps the first message only. The offset is the read position at that moment, which can
        // lie past the culprit: for "\q" with its quotes, the q at offset 2 is already consumed
        // and the error says offset 3.
        if (error_.empty()) error_ = "invalid JSON at offset " + std::to_string(position_) + ": " + message;
        return false;
    }

    bool at_end() const { return position_ >= text_.size(); }
    // Has no bounds check of its own; callers test at_end first.
    char peek() const { return text_[position_]; }

    void skip_whitespace() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++position_;
    }

    bool consume_literal(std::string_view literal) {
        // substr stops at the end of the text, so a cut-off "tru" compares unequal and is not read
        // past. Letters after a match are left to the caller, which rejects them: "nullx" fails as
        // trailing text.
        if (text_.substr(position_, literal.size()) != literal) return fail("unknown literal");
        position_ += literal.size();
        return true;
    }

    // Expects a newly constructed value, as the routines set only the fields of the kind they
    // find. Scalars ignore the depth; a container gets depth + 1, so the outermost one is at depth
    // 1 and max_json_depth nested levels still pass.
    bool parse_value(JsonValue& value, int depth) {
        if (at_end()) return fail("unexpected end of text");
        switch (peek()) {
            case '{':
                return parse_object(value, depth + 1);
            case '[':
                return parse_array(value, depth + 1);
            case '"':
                value.kind = JsonValue::Kind::string;
                return parse_string(value.text);
            case 't':
                value.kind = JsonValue::Kind::boolean;
                value.boolean = true;
                return consume_literal("true");
            // Leaves boolean at its default, which is why the value must be new.
            case 'f':
                value.kind = JsonValue::Kind::boolean;
                return consume_literal("false");
            case 'n':
                value.kind = JsonValue::Kind::null_value;
                return consume_literal("null");
            // Any other character lands here too, so a stray letter is reported by parse_number as
            // "unexpected character".
            default:
                return parse_number(value);
        }
    }

    bool parse_object(JsonValue& value, int depth) {
        if (depth > max_json_depth) return fail("nesting too deep");
        value.kind = JsonValue::Kind::object;
        ++position_;
        skip_whitespace();
        // The empty object is settled before the loop. Inside the loop a name is required after
        // every comma, so {"a":1,} is rejected.
        if (!at_end() && peek() == '}') {
            ++position_;
            return true;
        }
        while (true) {
            skip_whitespace();
            if (at_end() || peek() != '"') return fail("expected a member name");
            std::string key;
            if (!parse_string(key)) return false;
            if (value.find(key) != nullptr) return fail("duplicate member name \"" + key + "\"");
            skip_whitespace();
            if (at_end() || peek() != ':') return fail("expected ':'");
            ++position_;
            skip_whitespace();
            JsonValue member;
            // The depth goes on unchanged, because parse_value adds one itself when the member is
            // a container.
            if (!parse_value(member, depth)) return false;
            value.members.push_back({std::move(key), std::move(member)});
            skip_whitespace();
            if (at_end()) return fail("unterminated object");
            if (peek() == ',') {
                ++position_;
                continue;
            }
            if (peek() == '}') {
                ++position_;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    bool parse_array(JsonValue& value, int depth) {
        if (depth > max_json_depth) return fail("nesting too deep");
        value.kind = JsonValue::Kind::array;
        ++position_;
        skip_whitespace();
        if (!at_end() && peek() == ']') {
            ++position_;
            return true;
        }
        while (true) {
            skip_whitespace();
            JsonValue item;
            // After a trailing comma, as in [1,], this meets the ']' and fails in parse_number.
            if (!parse_value(item, depth)) return false;
            value.items.push_back(std::move(item));
            skip_whitespace();
            if (at_end()) return fail("unterminated array");
            if (peek() == ',') {
                ++position_;
                continue;
            }
            if (peek() == ']') {
                ++position_;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }

    // Reads exactly four hex digits from the current position, shifting in four bits for each:
    // "00e9" gives 0xE9.
    bool parse_hex4(std::uint32_t& code) {
        if (text_.size() - position_ < 4) return fail("truncated \\u escape");
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[position_++];
            code <<= 4;
            if (c >= '0' && c <= '9') code |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') code |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') code |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return fail("invalid \\u escape");
        }
        return true;
    }

    // Writes one to four bytes by the size of the code point: 0xE9 becomes 0xC3 0xA9. parse_string
    // never passes a surrogate, and a decoded pair reaches at most 0x10FFFF, so four bytes
    // suffice.
    static void append_utf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    // Starts on the opening quote and appends the decoded text to out, ending just behind the
    // closing quote. Bytes from 0x80 up are copied unchanged.
    bool parse_string(std::string& out) {
        ++position_;  // opening quote
        while (true) {
            if (at_end()) return fail("unterminated string");
            const char c = text_[position_++];
            if (c == '"') return true;
            // Without the cast, a platform with signed char would see bytes from 0x80 up as
            // negative and reject them as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_end()) return fail("unterminated escape");
            const char escape = text_[position_++];
            switch (escape) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t code = 0;
                    if (!parse_hex4(code)) return false;
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (text_.substr(position_, 2) != "\\u") return fail("unpaired surrogate");
                        position_ += 2;
                        if (!parse_hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate");
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code <= 0xDFFF) {
                        return fail("unpaired surrogate");
                    }
                    append_utf8(out, code);
                    break;
                }
                default:
                    return fail("invalid escape");
            }
        }
    }

    bool parse_number(JsonValue& value) {
        const std::size_t start = position_;
        auto digits = [&] {
            const std::size_t before = position_;
            while (!at_end() && peek() >= '0' && peek() <= '9') ++position_;
            return position_ - before;
        };
        bool negative = false;
        if (!at_end() && peek() == '-') {
            negative = true;
            ++position_;
        }
        if (at_end()) return fail("truncated number");
        // A leading zero ends the integer part, so in "01" the 1 stays unread and the caller
        // rejects it.
        if (peek() == '0') {
            ++position_;
        } else if (digits() == 0) {
            return fail("unexpected character");
        }
        bool integral = true;
        if (!at_end() && peek() == '.') {
            ++position_;
            integral = false;
            if (digits() == 0) return fail("digit expected after '.'");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++position_;
            integral = false;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++position_;
            if (digits() == 0) return fail("digit expected in exponent");
        }
        const std::string_view lexeme = text_.substr(start, position_ - start);
        value.kind = JsonValue::Kind::number;
        // strtod needs a terminating null, which a view into the text does not have, hence the
        // copy.
        value.number = std::strtod(std::string(lexeme).c_str(), nullptr);
        // Doubles are exact only up to 2^53: 9007199254740993 would turn into ...992, so plain
        // non-negative integers are also kept as 64-bit values. Above 18446744073709551615
        // from_chars reports an error and just the double remains. "1.0", "1e3" and "-0" do not
        // take this path.
        if (integral && !negative) {
            std::uint64_t exact = 0;
            const auto [end, error] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), exact);
            if (error == std::errc() && end == lexeme.data() + lexeme.size()) {
                value.is_unsigned_integer = true;
                value.unsigned_integer = exact;
            }
        }
        return true;
    }

    std::string_view text_;
    std::size_t position_ = 0;
    // Empty means that nothing has failed yet.
    std::string error_;
};

}  // namespace

// Returns a pointer into members, valid until that vector changes, or null if the name is absent.
const JsonValue* JsonValue::find(std::string_view key) const {
    for (const auto& [name, value] : members) {
        if (name == key) return &value;
    }
    return nullptr;
}

Result<JsonValue> parse_json(std::string_view text) { return Parser(text).parse_document(); }

}  // namespace korvex::models
