// Finds and loads the client module beside the launcher.
//
// The launcher links only GLib and GIO, so a second copy, which hands over to
// the running one and ends, never pays for loading GTK and the web engine.
#pragma once

#include <expected>
#include <string>

#include "shell/instance/client_entry.h"

namespace tavik::shell {

// Looks in the real executable's folder, then in ../lib/tavik-desktop beside
// it (the installed layout).
std::expected<ClientEntry, std::string> load_client_module(const std::string& file_name);

}  // namespace tavik::shell
