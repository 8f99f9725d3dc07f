#include "desktop_sign_in/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace tavik::desktop_sign_in {

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    // close() is never retried: on Linux the descriptor is gone even when it
    // reports EINTR, and a retry could close a descriptor reused meanwhile.
    if (fd_ >= 0) ::close(fd_);
}

std::string system_error_text(int error_number) {
    return std::system_category().message(error_number);
}

std::expected<LoopbackListener, std::string> LoopbackListener::open() {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.is_open()) return std::unexpected(system_error_text(errno));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.fd(), SOMAXCONN) != 0)
        return std::unexpected(system_error_text(errno));

    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return std::unexpected(system_error_text(errno));

    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(system_error_text(errno));

    return LoopbackListener(std::move(socket), ntohs(bound.sin_port));
}

std::expected<std::optional<Socket>, std::string> LoopbackListener::accept() const {
    // Without SOCK_NONBLOCK the accepted socket is in blocking mode on Linux,
    // whatever the listener's mode.
    const int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        // A signal, or a client that gave up while queued, is no failure of
        // the listener: treat it like an empty queue.
        case EINTR:
        case ECONNABORTED:
            return std::optional<Socket>();
        default:
            return std::unexpected(system_error_text(errno));
    }
}

bool LoopbackListener::wait_for_connection(std::chrono::milliseconds limit) const {
    pollfd entry{socket_.fd(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
    if (ready > 0) return true;
    if (ready == 0 || errno == EINTR) return false;
    // Any other failure: pause all the same so the loop never spins, then let
    // the accept report the trouble.
    std::this_thread::sleep_for(limit);
    return true;
}

}  // namespace tavik::desktop_sign_in
