#include "desktop_sign_in/callback_receiver.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "desktop_sign_in/sign_in_request.h"
#include "url/percent_encoding.h"

namespace tavik::desktop_sign_in {

namespace {

constexpr std::size_t kHeadBudget = 4096;
constexpr std::size_t kReadBufferSize = 8192;
constexpr timeval kSocketTimeout{2, 0};
constexpr std::chrono::seconds kHeadTime{2};

static_assert(kApprovedPage.size() == 61 && kRefusedPage.size() == 61);

// Unicode White_Space.
bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// `text` must be valid UTF-8.
std::string_view trim_trailing_white_space(std::string_view text) {
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto lead = static_cast<unsigned char>(text[start]);
        std::uint32_t code_point = lead < 0x80   ? lead
                                   : lead < 0xE0 ? lead & 0x1F
                                   : lead < 0xF0 ? lead & 0x0F
                                                 : lead & 0x07;
        for (std::size_t k = start + 1; k < text.size(); ++k)
            code_point = (code_point << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
        if (!is_white_space(code_point)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// Reads lines from a connection that may deliver at most kHeadBudget bytes.
class HeadReader {
public:
    // The whole head must arrive within one read time-out of the first read,
    // so a client that trickles bytes cannot hold the wait loop (and with it
    // cancellation and the request's deadline) for longer than that.
    explicit HeadReader(int fd) : fd_(fd), deadline_(std::chrono::steady_clock::now() + kHeadTime) {}

    // The next line with its LF, as valid UTF-8. False on a read error or
    // time-out, on invalid UTF-8, and on the end of input (the peer closed or
    // the budget ran out) before an LF.
    bool read_line(std::string& line) {
        line.clear();
        for (;;) {
            const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
            const auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
            const auto feed = std::find(begin, end, '\n');
            if (feed != end) {
                line.append(begin, feed + 1);
                start_ = static_cast<std::size_t>(feed + 1 - buffer_.begin());
                return url::is_valid_utf8(line);
            }
            line.append(begin, end);
            if (!fill()) return false;
        }
    }

private:
    bool fill() {
        start_ = end_ = 0;
        if (budget_ == 0) return false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            const timeval timeout{static_cast<time_t>(left.count() / 1000000),
                                  static_cast<suseconds_t>(left.count() % 1000000)};
            if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return false;
            const ssize_t got = ::recv(fd_, buffer_.data(), std::min(buffer_.size(), budget_), 0);
            if (got > 0) {
                end_ = static_cast<std::size_t>(got);
                budget_ -= end_;
                return true;
            }
            if (got < 0 && errno == EINTR) continue;
            return false;  // end of input, time-out or error
        }
    }

    int fd_;
    std::chrono::steady_clock::time_point deadline_;
    std::size_t budget_ = kHeadBudget;
    std::array<char, kReadBufferSize> buffer_{};
    std::size_t start_ = 0, end_ = 0;
};

std::optional<std::string> judge(std::string_view request_line, const url::Url& redirect,
                                 std::string_view expected_state) {
    const std::string_view trimmed = trim_trailing_white_space(request_line);
    // Pieces split at every single space; empty pieces count.
    const std::size_t first_space = trimmed.find(' ');
    if (first_space == std::string_view::npos || trimmed.substr(0, first_space) != "GET") return std::nullopt;
    std::string_view target = trimmed.substr(first_space + 1);
    target = target.substr(0, target.find(' '));

    if (!target.starts_with(kCallbackPath) || target.substr(kCallbackPath.size(), 1) != "?")
        return std::nullopt;
    auto resolved = url::Url::parse(target, &redirect);
    if (!resolved) return std::nullopt;
    return callback_code(url::parse_form_urlencoded(resolved->query().value_or("")), expected_state);
}

std::string reply(bool approved) {
    const std::string_view body = approved ? kApprovedPage : kRefusedPage;
    std::string text = approved ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
    text +=
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Cache-Control: no-store\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "Connection: close\r\n"
        "Content-Length: ";
    text += std::to_string(body.size());
    text += "\r\n\r\n";
    text += body;
    return text;
}

// Failures are ignored: the outcome stands whether the browser got the page or not.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that already left must not raise SIGPIPE.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

}  // namespace

std::optional<std::string> callback_code(const url::FormPairs& pairs, std::string_view expected_state) {
    if (pairs.size() != 2) return std::nullopt;
    const bool state_matches = std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) {
        return pair.first == "state" && pair.second == expected_state;
    });
    if (!state_matches) return std::nullopt;
    const auto code = std::find_if(pairs.begin(), pairs.end(), [](const auto& pair) {
        return pair.first == "code" && is_secret(pair.second);
    });
    if (code == pairs.end()) return std::nullopt;
    return code->second;
}

std::optional<std::string> receive(const Socket& connection, const url::Url& redirect,
                                   std::string_view expected_state) {
    const int fd = connection.fd();
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kSocketTimeout, sizeof kSocketTimeout) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSocketTimeout, sizeof kSocketTimeout) != 0)
        return std::nullopt;

    HeadReader reader(fd);
    std::string request_line;
    if (!reader.read_line(request_line)) return std::nullopt;
    // Header lines are not interpreted; only a bare CR LF ends them.
    std::string header_line;
    do {
        if (!reader.read_line(header_line)) return std::nullopt;
    } while (header_line != "\r\n");

    auto code = judge(request_line, redirect, expected_state);
    send_all(fd, reply(code.has_value()));
    return code;
}

}  // namespace tavik::desktop_sign_in
