#pragma once

#include <initializer_list>

namespace ryx {

// Messages of the code that may run in a signal handler or in a forked child
// before exec: no allocation, no stdio, only writev on standard error.

/// The text of the error number `error`, or "Unknown error".
const char* errorText(int error);

/// Writes the pieces (at most eight) and a line end on standard error, in one
/// writev call unless the first one writes only part of it.
void writeLine(std::initializer_list<const char*> pieces);

}  // namespace ryx
