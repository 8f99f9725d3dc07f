// The sign-in's sockets: an owner that closes its descriptor exactly once, and
// the listener on 127.0.0.1 with a port the system picks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tavik::desktop_sign_in {

// Sole owner of one socket descriptor. Moving hands ownership on; the
// descriptor is closed when its last owner goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The text of an operating-system error number.
std::string system_error_text(int error_number);

class LoopbackListener {
public:
    // Binds 127.0.0.1 port 0, reads back the port and switches to
    // non-blocking mode; the error is the system's text, and a socket already
    // made is closed.
    static std::expected<LoopbackListener, std::string> open();

    std::uint16_t port() const { return port_; }

    // One queued connection, in blocking mode; nullopt when none is waiting.
    std::expected<std::optional<Socket>, std::string> accept() const;

    // Waits up to `limit` for a connection to be queued; true when one is, or
    // when the wait itself failed and the accept should report why.
    bool wait_for_connection(std::chrono::milliseconds limit) const;

private:
    LoopbackListener(Socket socket, std::uint16_t port) : socket_(std::move(socket)), port_(port) {}

    Socket socket_;
    std::uint16_t port_ = 0;
};

}  // namespace tavik::desktop_sign_in
