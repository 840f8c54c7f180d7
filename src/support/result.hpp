#pragma once
/// Reportable failures (model not found, no solution, a bad weight file) are
/// values: an engine returns either its result or the failure's fixed message.

#include <string>
#include <utility>
#include <variant>

namespace korvex {

/// The fixed message of a reportable failure.
struct Failure {
    std::string message;
};

/// Either a value or a reportable failure.
template <typename T>
class Result {
public:
    Result(T value) : content_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : content_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const noexcept { return content_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(content_); }
    const T& value() const& { return std::get<0>(content_); }
    T&& value() && { return std::get<0>(std::move(content_)); }
    const Failure& failure() const { return std::get<1>(content_); }

private:
    std::variant<T, Failure> content_;
};

}  // namespace korvex
