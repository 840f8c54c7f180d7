// Any byte string given to the weight-file reader yields tensors or an error
// value, and every tensor it yields can be read in full.
#include <cstddef>
#include <cstdint>

#include "models/safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = korvex::models::parse_safetensors({reinterpret_cast<const std::byte*>(data), size});
    if (parsed) {
        for (const auto& [name, tensor] : parsed.value()) {
            const auto values = tensor.values();
            if (values.size() != tensor.size()) __builtin_trap();
        }
    }
    return 0;
}
