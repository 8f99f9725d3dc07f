/*
 * Starts the client: the single-instance guard is taken first, then its raw pointer goes to the
 * client's entry, which is either linked in or loaded from the module named at build time.
 */
#include <cstdio>
#include <string>

#include "config/build_values.h"
#include "shell/instance/client_entry.h"
#include "shell/instance/instance_guard.h"
#ifndef TAVIK_LINKED_CLIENT
#include "shell/instance/client_module.h"
#endif

int main() {
    // First of all: a second copy hands over here and ends.
    auto guard = tavik::shell::guard_single_instance(std::string(tavik::config::build::application_id));
#ifdef TAVIK_LINKED_CLIENT
    tavik_client_main(guard.get());
#else
    auto entry = tavik::shell::load_client_module(TAVIK_CLIENT_MODULE);
    if (!entry) {
        std::fprintf(stderr, "Failed to start Tavik: %s\n", entry.error().c_str());
        // 101 is also the status that a failed setup step ends the process with.
        return 101;
    }
    (*entry)(guard.get());
#endif
}
