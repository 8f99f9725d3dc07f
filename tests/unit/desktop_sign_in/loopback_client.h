// The test's side of the loopback callback: a browser-like client on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "desktop_sign_in/loopback_listener.h"

namespace tavik::desktop_sign_in::testing {

inline const std::string kApproved =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Connection: close\r\n"
    "Content-Length: 61\r\n"
    "\r\n"
    "Sign-in approved. You can close this tab and return to Tavik.";

inline const std::string kRefused =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Connection: close\r\n"
    "Content-Length: 61\r\n"
    "\r\n"
    "This sign-in request is no longer available. Return to Tavik.";

// A connected socket, or the errno of the failed connect.
inline std::expected<Socket, int> connect_to(std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.is_open()) return std::unexpected(errno);
    // Generous, so a stuck server fails the test instead of hanging it.
    const timeval limit{15, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(errno);
    return socket;
}

inline void send_text(const Socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;  // the server may close early on purpose
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Everything the server sends until it closes (a reset also ends it).
inline std::string read_to_end(const Socket& socket) {
    std::string received;
    char buffer[1024];
    for (;;) {
        const ssize_t got = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (got <= 0) return received;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

// One request as a browser would send it, then the whole answer.
inline std::string round_trip(std::uint16_t port, std::string_view request) {
    auto socket = connect_to(port);
    if (!socket) return "connect failed: " + system_error_text(socket.error());
    send_text(*socket, request);
    ::shutdown(socket->fd(), SHUT_WR);
    return read_to_end(*socket);
}

inline std::string callback_request(std::string_view query) {
    return "GET /tavik/desktop/callback?" + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

}  // namespace tavik::desktop_sign_in::testing
