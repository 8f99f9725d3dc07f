// The one function the client module exports: the launcher calls it in the
// first copy, after the single-instance guard is registered.
#pragma once

namespace tavik::shell {
class InstanceGuard;
}

// `guard` may be null (no uniqueness on this desktop); it outlives the call,
// which never returns.
extern "C" [[noreturn]] void tavik_client_main(tavik::shell::InstanceGuard* guard);

using ClientEntry = void (*)(tavik::shell::InstanceGuard* guard);
inline constexpr const char* kClientEntryName = "tavik_client_main";
