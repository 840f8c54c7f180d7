#pragma once
/// Internal faults: broken invariants that end a host call with the module's
/// internal-fault exception. They are C++ exceptions inside the engines and are
/// caught at exactly one boundary per host call (src/host/call_boundary).

#include <cstdint>
#include <source_location>
#include <stdexcept>
#include <string>

namespace korvex {

/// A broken internal invariant, with the source location that detected it.
class InternalFault : public std::runtime_error {
public:
    InternalFault(std::string message, std::source_location where);
    /// Where the fault was raised, as "file:line".
    const std::string& location() const noexcept { return location_; }

private:
    std::string location_;
};

/// Raises an internal fault at the caller's location.
[[noreturn]] void raise_fault(std::string message,
                              std::source_location where = std::source_location::current());

/// Raises an internal fault unless `condition` holds.
inline void expect(bool condition, const char* message,
                   std::source_location where = std::source_location::current()) {
    if (!condition) raise_fault(message, where);
}

/// Checked index into a contiguous container: faults instead of reading out of range.
template <typename Container>
decltype(auto) at(Container& container, std::uint64_t index,
                  std::source_location where = std::source_location::current()) {
    if (index >= container.size()) {
        raise_fault("index " + std::to_string(index) + " out of range for length " +
                        std::to_string(container.size()),
                    where);
    }
    return container[index];
}

}  // namespace korvex

namespace korvex {

/// Thrown by an engine entry point whose body is still to be written; the host
/// raises NotImplementedError for it.
class NotImplemented : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

}  // namespace korvex
