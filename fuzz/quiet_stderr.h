#pragma once

namespace ryx::fuzz {

/// Sends the verification's messages (ryx::standardError) to /dev/null. Only
/// that stream is redirected: the fuzzer's and the sanitizers' own reports go to
/// standard error and stay visible.
void silenceStandardErrorStream();

}  // namespace ryx::fuzz
