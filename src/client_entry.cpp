/*
 * Gives the client a C-linkage entry that hands the instance guard straight to core::run.
 */
#include "shell/instance/client_entry.h"

#include "core/run.h"

extern "C" void tavik_client_main(tavik::shell::InstanceGuard* guard) {
    tavik::core::run(guard);
}
