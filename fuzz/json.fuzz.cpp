// Any text given to the JSON parser yields a value or an error value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = korvex::models::parse_json({reinterpret_cast<const char*>(data), size});
    (void)parsed;
    return 0;
}
