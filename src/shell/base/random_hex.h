// Secrets and tokens: bytes from the kernel's random source, as lowercase hex.
#pragma once

#include <cstddef>
#include <string>

namespace tavik::shell {

// 2 * `bytes` hex digits; waits for the kernel's pool rather than fail.
std::string random_hex(std::size_t bytes);

}  // namespace tavik::shell
