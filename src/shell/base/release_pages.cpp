// Giving whole pages of read-only data back to the kernel.
#include "shell/base/release_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tavik::shell {

void release_resident_pages(std::span<const std::uint8_t> bytes) {
#ifdef MADV_PAGEOUT
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t end = begin + bytes.size();
    // Only pages that hold nothing else: neighbours may be in use.
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = end / page * page;
    if (bytes.empty() || last <= first) return;
    // PAGEOUT, unlike DONTNEED, never discards contents, whatever the memory
    // is; kernels before 5.4 refuse it, which only means the pages stay.
    madvise(reinterpret_cast<void*>(first), last - first, MADV_PAGEOUT);
#else
    (void)bytes;
#endif
}

void release_free_heap() {
    malloc_trim(0);
}

}  // namespace tavik::shell
