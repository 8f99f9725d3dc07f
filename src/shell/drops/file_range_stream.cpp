// A GInputStream over an open file, ending after a given length.
#include "shell/drops/file_range_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The stream's instance; it owns fd and counts in left the bytes it may still hand out.
struct TavikFileRangeStream {
    GInputStream parent;
    int fd;
    guint64 left;
};

struct TavikFileRangeStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(TavikFileRangeStream, tavik_file_range_stream, G_TYPE_INPUT_STREAM)

TavikFileRangeStream* self_of(gpointer stream) {
    return G_TYPE_CHECK_INSTANCE_CAST(stream, tavik_file_range_stream_get_type(), TavikFileRangeStream);
}

void close_fd(TavikFileRangeStream* self) {
    if (self->fd >= 0) close(self->fd);
    self->fd = -1;
}

// GInputStream runs one operation at a time, so the fields need no lock even
// though the default asynchronous read calls this on a worker thread.
gssize read_fn(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    TavikFileRangeStream* self = self_of(stream);
    // A return of 0 is the end of the stream: it comes once the given length is used up, or after
    // close, even if the file goes on.
    if (self->left == 0 || self->fd < 0) return 0;
    // Never read past the range: with 100 bytes left and a 4096-byte buffer, at most 100 bytes are
    // read.
    count = static_cast<gsize>(std::min<guint64>(count, self->left));
    for (;;) {
        // Reads from the descriptor's current position, so the range starts wherever the offset
        // stood when the stream was made.
        const ssize_t got = read(self->fd, buffer, count);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int code = errno;
            g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), std::strerror(code));
            return -1;
        }
        // got is at most count, which is at most left, so left cannot wrap below zero.
        self->left -= static_cast<guint64>(got);
        return got;
    }
}

gboolean close_fn(GInputStream* stream, GCancellable*, GError**) {
    // close_fd sets fd to -1, so a later finalize does not close the same descriptor again.
    close_fd(self_of(stream));
    return TRUE;
}

void finalize(GObject* object) {
    close_fd(self_of(object));
    G_OBJECT_CLASS(tavik_file_range_stream_parent_class)->finalize(object);
}

void tavik_file_range_stream_class_init(TavikFileRangeStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = read_fn;
    G_INPUT_STREAM_CLASS(klass)->close_fn = close_fn;
}

void tavik_file_range_stream_init(TavikFileRangeStream* self) {
    self->fd = -1;
    self->left = 0;
}

}  // namespace

namespace tavik::shell {

GInputStream* file_range_stream_new(FileDescriptor fd, std::uint64_t length) {
    auto* stream = self_of(g_object_new(tavik_file_range_stream_get_type(), nullptr));
    // release() hands the descriptor over, so the FileDescriptor's destructor will not close it;
    // the stream closes it from then on.
    stream->fd = fd.release();
    stream->left = length;
    return G_INPUT_STREAM(stream);
}

}  // namespace tavik::shell
