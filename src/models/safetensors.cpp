/*
 * Turns the bytes of a weight file into a map of tensor views without copying the tensor data. The
 * length field is checked against the blob first, then the header goes through parse_json, and
 * each entry's dtype, shape and byte range are checked before a view is made. The first problem
 * ends the parse with a failure, so a caller gets either the full map or none. values() is the
 * step that copies floats out.
 */
#include "models/safetensors.hpp"

#include <bit>
#include <cstring>
#include <string_view>

#include "models/json.hpp"

namespace korvex::models {
namespace {

static_assert(std::endian::native == std::endian::little, "the weight files are read as little-endian");

Failure malformed(const std::string& what) { return Failure{"malformed safetensors file: " + what}; }

// Appends to `out` and may leave it partly filled on failure, so callers must drop it then. An
// empty array succeeds and adds nothing.
bool read_unsigned_list(const JsonValue& value, std::vector<std::uint64_t>& out) {
    if (value.kind != JsonValue::Kind::array) return false;
    for (const JsonValue& item : value.items) {
        if (!item.is_unsigned_integer) return false;
        out.push_back(item.unsigned_integer);
    }
    return true;
}

}  // namespace

std::vector<float> TensorView::values() const {
    std::vector<float> out(size());
    // The bytes may start at an address not aligned for float, so they are copied instead of being
    // read through a float pointer. The guard keeps null pointers of empty ranges away from
    // memcpy.
    if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * sizeof(float));
    return out;
}

Result<TensorMap> parse_safetensors(std::span<const std::byte> blob) {
    if (blob.size() < 8) return malformed("shorter than its 8-byte header length");
    std::uint64_t header_length = 0;
    std::memcpy(&header_length, blob.data(), sizeof header_length);
    // Compared by subtraction, which cannot wrap after the size check above. A sum could: 8 +
    // (2^64 - 4) wraps to 4 and would pass.
    if (header_length > blob.size() - 8) return malformed("header length runs past the end of the file");
    const std::string_view header_text(reinterpret_cast<const char*>(blob.data() + 8), header_length);
    Result<JsonValue> header = parse_json(header_text);
    if (!header) return malformed(header.failure().message);
    if (header.value().kind != JsonValue::Kind::object) return malformed("header is not a JSON object");

    const std::span<const std::byte> data_area = blob.subspan(8 + header_length);
    TensorMap tensors;
    for (const auto& [name, entry] : header.value().members) {
        if (name == "__metadata__") {
            if (entry.kind != JsonValue::Kind::object) return malformed("__metadata__ is not an object");
            for (const auto& member : entry.members) {
                if (member.value.kind != JsonValue::Kind::string) return malformed("__metadata__ value is not text");
            }
            continue;
        }
        if (entry.kind != JsonValue::Kind::object) return malformed("entry \"" + name + "\" is not an object");
        const JsonValue* dtype = entry.find("dtype");
        const JsonValue* shape = entry.find("shape");
        const JsonValue* offsets = entry.find("data_offsets");
        // Keys are unique, so three found members and a count of 3 leave no room for an unknown
        // one.
        if (dtype == nullptr || shape == nullptr || offsets == nullptr || entry.members.size() != 3) {
            return malformed("entry \"" + name + "\" needs exactly dtype, shape and data_offsets");
        }
        if (dtype->kind != JsonValue::Kind::string) return malformed("dtype of \"" + name + "\" is not text");
        if (dtype->text != "F32") {
            return malformed("tensor \"" + name + "\" has dtype " + dtype->text + "; only F32 is supported");
        }
        TensorView view;
        std::vector<std::uint64_t> range;
        if (!read_unsigned_list(*shape, view.shape)) return malformed("shape of \"" + name + "\" is not a list of sizes");
        if (!read_unsigned_list(*offsets, range) || range.size() != 2) {
            return malformed("data_offsets of \"" + name + "\" is not a pair of offsets");
        }
        const std::uint64_t begin = range[0];
        const std::uint64_t end = range[1];
        // Both tests must hold before `end - begin` and the subspan below are valid.
        if (begin > end || end > data_area.size()) {
            return malformed("data range of \"" + name + "\" lies outside the data area");
        }
        // The element count must match the byte range; guard the product against overflow.
        std::uint64_t count = 1;
        for (std::uint64_t extent : view.shape) {
            // Keeps count * 4 within 64 bits. For extents 2^32 and 2^32, the second step compares
            // 2^32 with (2^62 - 1) / 2^32 = 2^30 - 1 and fails. A zero extent skips the division.
            if (extent != 0 && count > (UINT64_MAX / sizeof(float)) / extent) {
                return malformed("shape of \"" + name + "\" is too large");
            }
            count *= extent;
        }
        // Shape [2,2] with offsets [8,24] gives 4 * 4 = 16 = 24 - 8. An empty shape leaves count
        // at 1, so a scalar needs 4 bytes.
        if (count * sizeof(float) != end - begin) {
            return malformed("data range of \"" + name + "\" does not match its shape");
        }
        view.data = data_area.subspan(begin, end - begin);
        tensors.emplace(name, std::move(view));
    }
    return tensors;
}

}  // namespace korvex::models
