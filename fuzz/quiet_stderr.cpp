#include "quiet_stderr.h"

#include <iostream>
#include <streambuf>

namespace ryx::fuzz {
namespace {

/// A stream buffer that accepts and drops every character.
class NullBuffer : public std::streambuf {
protected:
    int_type overflow(int_type character) override { return traits_type::not_eof(character); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

}  // namespace

void silenceStandardErrorStream() {
    static NullBuffer buffer;
    std::cerr.rdbuf(&buffer);
}

}  // namespace ryx::fuzz
