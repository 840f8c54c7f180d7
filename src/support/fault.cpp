/*
 * Turns the detecting source location into "file:line" text while building the exception, so a
 * catcher needs no `std::source_location`.
 */
#include "support/fault.hpp"

#include <utility>

namespace korvex {

InternalFault::InternalFault(std::string message, std::source_location where)
    : std::runtime_error(std::move(message)),
      location_(std::string(where.file_name()) + ":" + std::to_string(where.line())) {}

void raise_fault(std::string message, std::source_location where) {
    throw InternalFault(std::move(message), where);
}

}  // namespace korvex
