// Files dropped on the window from another program: which of the dropped
// items the client hands to the page, opened once, at the moment of the drop.
//
// Only regular files are taken, up to kMaxDroppedFileSize each: folders,
// devices, FIFOs, sockets and the kernel's pseudo files (/proc, /sys and the
// like, whose "regular" files are views of live kernel state) are left out. A
// dropped symbolic link stands for the file it names at the moment of the
// drop: the path is resolved once, then opened along the resolved path
// without following any link, so a link swapped in afterwards fails the open
// instead of redirecting it. The page sees the name the user dropped (the
// link's own name), never a path.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::shell {

// Attachments of a few hundred megabytes are everyday; past a gibibyte a
// file is more likely a disk image dropped by mistake than an attachment.
inline constexpr std::uint64_t kMaxDroppedFileSize = std::uint64_t{1} << 30;
// Every file of a drop holds a descriptor until the page has read it.
inline constexpr std::size_t kMaxDroppedFiles = 256;

// Owns one file descriptor.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~FileDescriptor();

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct DroppedFile {
    FileDescriptor fd;  // read-only, close-on-exec, at offset 0
    std::string name;   // the dropped item's own name, as UTF-8
    std::string type;   // MIME type guessed from the name; empty when unknown
    std::uint64_t size = 0;
    std::int64_t modified_ms = 0;  // last modification, milliseconds since the epoch
};

// The local paths among the URIs of a text/uri-list: file: URIs without a
// host or for "localhost". Comments and other schemes are skipped.
std::vector<std::string> local_paths(std::string_view uri_list);

// Opens one dropped path by the rules above: resolve_dropped_path, then
// open_resolved_file under the dropped item's own name. The error says why
// the file is left out.
std::expected<DroppedFile, std::string> open_dropped_file(const std::string& path);

// The user's choice settled: every link on the path resolved, once.
std::expected<std::string, std::string> resolve_dropped_path(const std::string& path);

// Opens a resolved path one component at a time, following no link: a link
// found anywhere on it now fails the open.
std::expected<DroppedFile, std::string> open_resolved_file(const std::string& resolved, std::string name);

// The MIME type a page would see for a file of this name, or empty.
std::string type_for_name(const std::string& name);

}  // namespace tavik::shell
