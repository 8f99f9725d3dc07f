// Files dropped on the window from another program: which of the dropped
// items the client hands to the page, opened once, at the moment of the drop.
//
// Only regular files are taken, up to kMaxDroppedFileSize each: folders,
// devices, FIFOs, sockets and the kernel's pseudo files (/proc, /sys and the
// like, whose "regular" files are views of live kernel state) are left out.
// Each path is opened as the user would open it: the kernel resolves it,
// links included, so its own protections apply (with fs.protected_symlinks,
// a link that another user put into a shared sticky folder such as /tmp is
// not followed). The client never resolves a link itself. A dropped link
// stands for the file it names at the moment of the drop; the page sees the
// name the user dropped (the link's own name), never a path.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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
    FileDescriptor fd;  // read-only, close-on-exec
    std::string name;   // the dropped item's own name, as UTF-8
    std::string type;   // MIME type guessed from the name; empty when unknown
    std::uint64_t size = 0;
    std::int64_t modified_ms = 0;  // last modification, milliseconds since the epoch
    std::uint64_t device = 0;      // of the file system it is on
};

// The local paths among the URIs of a text/uri-list: file: URIs without a
// host or for "localhost". Comments and other schemes are skipped.
std::vector<std::string> local_paths(std::string_view uri_list);

// Opens one dropped path by the rules above. The error says why the file is
// left out. May block for as long as the file system takes to answer.
std::expected<DroppedFile, std::string> open_dropped_file(const std::string& path);

// Reads `length` bytes at `offset` of a dropped file. A file that ends
// before (it was cut short since the drop) is an error, not a short piece.
// May block for as long as the file system takes to answer.
std::expected<std::string, std::string> read_dropped_piece(int fd, std::uint64_t offset, std::size_t length);

// How many bytes of dropped files the page may hold at once, from the text of
// /proc/meminfo: the engine keeps what the page holds in its memory, about
// once over, and the page needs as much again to read a file through, so a
// drop may take half of what the machine can give without swapping
// (MemAvailable). Nothing when the text does not say.
std::optional<std::uint64_t> memory_for_drops(std::string_view meminfo);

// The MIME type a page would see for a file of this name, or empty.
std::string type_for_name(const std::string& name);

}  // namespace tavik::shell
