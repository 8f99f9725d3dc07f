// Handlers of ours that GLib calls from its C frames. An exception must not
// unwind through C code, so it ends at the handler as one line on standard error.
#pragma once

#include <cstdio>
#include <exception>

namespace tavik::shell {

template <typename Call>
void guarded(const char* what, Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Tavik: %s failed: %s\n", what, error.what());
    } catch (...) {
        std::fprintf(stderr, "Tavik: %s failed: unknown exception\n", what);
    }
}

}  // namespace tavik::shell
