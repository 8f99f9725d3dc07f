// Random bytes from the kernel, as lowercase hex.
#include "shell/base/random_hex.h"

#include <sys/random.h>

#include <vector>

namespace tavik::shell {

// getrandom may fill fewer bytes than asked, so the loop carries on from where it stopped; a call
// that returns 0 or -1 adds nothing and is simply made again.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    std::size_t filled = 0;
    while (filled < random.size()) {
        const ssize_t n = getrandom(random.data() + filled, random.size() - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes);
    for (unsigned char b : random)
        text += {hex[b >> 4], hex[b & 15]};
    return text;
}

}  // namespace tavik::shell
