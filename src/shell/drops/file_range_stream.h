// A GInputStream over an open file that ends after a given number of bytes,
// so a file that grows while the page reads it is cut at the size the drop
// announced. The engine reads it in chunks from a worker thread: the file is
// never held whole in memory.
#pragma once

#include <gio/gio.h>

#include <cstdint>

#include "shell/drops/dropped_file.h"

namespace tavik::shell {

// Reads `fd` from its current offset; closes it with the stream. Transfer full.
GInputStream* file_range_stream_new(FileDescriptor fd, std::uint64_t length);

}  // namespace tavik::shell
