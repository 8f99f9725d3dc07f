// Assembles the application from its services, state and hooks, builds the
// application context, and runs the event loop. Never returns.
#pragma once

namespace tavik::shell {
class InstanceGuard;
}

namespace tavik::core {

// `guard` is the launcher's single-instance guard, or null.
[[noreturn]] void run(shell::InstanceGuard* guard);

}  // namespace tavik::core
