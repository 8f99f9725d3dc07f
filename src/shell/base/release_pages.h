// Giving whole pages of read-only data back to the kernel once start-up is past them.
#pragma once

#include <cstdint>
#include <span>

namespace tavik::shell {

// Tells the kernel that the whole pages inside `bytes` will not be read again
// soon, so it may take them out of this process's resident memory. The bytes
// stay as they are: a later read brings them back (from the file they were
// mapped from, or from swap). Does nothing where the kernel cannot do this.
void release_resident_pages(std::span<const std::uint8_t> bytes);

// Gives the heap's free pages back to the kernel. Start-up frees much of what
// it allocates (pictures scaled, fonts looked up, the configuration read),
// and the C library keeps such pages resident for later allocations that an
// idle client does not make.
void release_free_heap();

}  // namespace tavik::shell
