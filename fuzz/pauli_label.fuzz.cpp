// Any text given to the Pauli label parser yields a string or its failure, and
// a parsed string's sign can be read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pauli/pauli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = korvex::pauli::from_label({reinterpret_cast<const char*>(data), size});
    if (parsed) {
        const auto sign = parsed.value().rotation_sign();
        if (sign != 1 && sign != -1) __builtin_trap();
    }
    return 0;
}
