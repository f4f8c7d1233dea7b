#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "integrity/unique_fd.h"

namespace ryx::fuzz {

/// An anonymous in-memory file (memfd) that fuzz inputs are written to, so that
/// code which opens a path reads exactly the input bytes. One per process,
/// reused for every input.
class MemoryFile {
public:
    MemoryFile();

    /// Replaces the whole contents with `size` bytes of `data`. Aborts on failure:
    /// a fuzz run with a broken file would test nothing.
    void assign(const std::uint8_t* data, std::size_t size);

    /// Overwrites `size` bytes at `offset`, which must lie inside the file.
    void patch(std::uint64_t offset, const void* data, std::size_t size);

    /// The open descriptor of the file (read and write).
    int descriptor() const { return descriptor_.get(); }

    /// A path that opens this file ("/proc/self/fd/N").
    const std::string& path() const { return path_; }

private:
    UniqueFd descriptor_;
    std::string path_;
};

}  // namespace ryx::fuzz
