// The single-instance guard: one running copy per user.
//
// A plain GApplication owns the application identifier on the session bus.
// The launcher registers it before it loads the client, so a second copy
// never loads GTK or the web engine: it sends the running copy an activation
// whose platform data carries its argument list, its working directory and
// the launcher's activation token, flushes the bus and ends with status 0.
//
// Why an activation with platform data rather than a forwarded command line:
// GApplication's command-line forwarding parses the arguments itself first
// (so "--help" would answer in the second copy instead of reaching the running
// one), and it waits for the running copy to finish handling the call, which
// ties the second copy's exit to the running copy's main loop. An activation
// is one message, sent and flushed.
//
// Without a session bus, or when the bus will not let us own the name, the
// guard writes one line to standard error and the client starts as a full
// client of its own.
//
// A running copy that holds the name but does not answer within a few seconds
// (stopped, or hung) gets no second client beside it on the same profile:
// the second start says so in one line and ends with status 1.
//
// GLib and GIO only: this is all a second copy loads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/instance/second_launch_notice.h"

namespace tavik::shell {

// The running copy's end of the guard, handed from the launcher to the client.
// Abstract so that the client module calls it without linking against the
// launcher.
class InstanceGuard {
public:
    using Listener = std::function<void(SecondLaunchNotice)>;

    virtual ~InstanceGuard() = default;
    // From now on every second start reaches `listener`, on the main context.
    virtual void listen(Listener listener) = 0;
    // Gives the name up and waits for the bus to confirm, so that whatever
    // starts next (a restart of this very executable) finds it free.
    virtual void release() = 0;
};

// Registers `application_id` on the session bus. In a second copy this does
// not return: it hands over and ends the process with status 0, or with
// status 1 when the running copy does not answer. Returns null, after the
// warning line, where the guard cannot operate.
std::unique_ptr<InstanceGuard> guard_single_instance(const std::string& application_id);

}  // namespace tavik::shell
