// Assembles the application from its services, state and hooks, builds the
// application context, and runs the event loop. Never returns.
#pragma once

namespace tavik::core {

[[noreturn]] void run();

}  // namespace tavik::core
