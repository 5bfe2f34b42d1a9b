// core/progress_output.h — where core::progress lines go (core/log.h). The web service prints them on
// its console (standard output); command-line tools whose standard output carries their result
// (JSON, listings) send them to standard error instead.
#pragma once

#include <cstdio>

namespace core {

// Null restores standard output.
void set_progress_output(std::FILE* out);

}  // namespace core
