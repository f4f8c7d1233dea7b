#pragma once

#include <cstdint>

namespace ryx {

/// True when [offset, offset + length) lies inside `size` bytes, without the
/// sum ever overflowing.
constexpr bool rangeFits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

}  // namespace ryx
