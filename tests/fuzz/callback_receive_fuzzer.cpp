// Whatever bytes a local process sends to the sign-in listener: no crash, no
// hang beyond the time-outs, and the only answers are the two fixed replies
// (or none, for a head that never ends).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop_sign_in/callback_receiver.h"

using namespace tavik::desktop_sign_in;

namespace {

std::string reply(std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
           "Referrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

const std::string kState(43, 'S');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto redirect = tavik::url::Url::parse("http://127.0.0.1:4711/tavik/desktop/callback");
    static const std::string approved = reply("200 OK", kApprovedPage);
    static const std::string refused = reply("400 Bad Request", kRefusedPage);

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
    Socket client(ends[0]);
    Socket server(ends[1]);
    // The peer sends everything and closes its side, so a head that never ends meets end of input at once.
    for (std::size_t sent = 0; sent < size;) {
        ssize_t n = write(client.fd(), data + sent, size - sent);
        if (n <= 0) std::abort();
        sent += static_cast<std::size_t>(n);
    }
    shutdown(client.fd(), SHUT_WR);

    auto code = receive(server, *redirect, kState);
    shutdown(server.fd(), SHUT_WR);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = read(client.fd(), buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));

    if (!answer.empty() && answer != approved && answer != refused) std::abort();
    if (code.has_value() != (answer == approved)) std::abort();
    if (code && code->size() != 43) std::abort();
    return 0;
}
