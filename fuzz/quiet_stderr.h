#pragma once

namespace ryx::fuzz {

/// Sends everything written to std::cerr (the verification's messages) nowhere.
/// Only the C++ stream is redirected: the fuzzer's and the sanitizers' own
/// reports go to file descriptor 2 and stay visible.
void silenceStandardErrorStream();

}  // namespace ryx::fuzz
