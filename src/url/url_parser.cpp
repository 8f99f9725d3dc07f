// The basic URL parser of the URL Standard, without state override (this
// client never runs the setters).
#include <string>

#include "url/percent_encoding.h"
#include "url/url_record.h"

namespace tavik::url {

namespace {

// One state per step of the basic URL parser. step switches on state_ for each code point, and
// several states pass the current code point on to the next state through back().
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Bytes are read as unsigned char, 0 to 255, so -1 never clashes with a real byte.
constexpr int kEof = -1;

std::string error(const char* what) {
    return std::string("invalid URL: ") + what;
}

bool is_c0_or_space(unsigned char b) {
    return b <= 0x20;
}

// Trims leading and trailing C0 controls and spaces, drops every tab and newline,
// and replaces invalid UTF-8.
std::string prepare_input(std::string_view raw) {
    // Bytes up to 0x20 are trimmed from both ends first. Tab, LF and CR are then removed from what
    // is left, so " a\tb " becomes "ab".
    std::size_t begin = 0, end = raw.size();
    while (begin < end && is_c0_or_space(static_cast<unsigned char>(raw[begin])))
        ++begin;
    while (end > begin && is_c0_or_space(static_cast<unsigned char>(raw[end - 1])))
        --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        char c = raw[i];
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    // The UTF-8 repair runs last, on the already trimmed text.
    return is_valid_utf8(out) ? out : sanitize_utf8(out);
}

bool is_windows_drive_letter(std::string_view s) {
    // '|' is accepted as the second character here; is_normalized_windows_drive_letter accepts
    // only ':'.
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
    // The drive letter must either be all of s or be followed by a path, query or fragment
    // delimiter: "c:/x" and "c|" qualify, "c:x" does not.
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
    // Only `a` is folded, so `lower` must already be lower-case; ("%2E", "%2e") matches.
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != lower[i]) return false;
    }
    return true;
}

bool is_single_dot(std::string_view s) {
    return s == "." || equals_ignoring_case(s, "%2e");
}

// Each dot may be spelled "%2e" in either case, which gives four spellings of "..".
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

void shorten_path(UrlRecord& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0]))
        return;
    if (!url.path.empty()) url.path.pop_back();
}

// One Parser per parse: run consumes input_ once and moves url_ out, so it must not be called
// twice.
class Parser {
public:
    Parser(std::string input, const UrlRecord* base) : input_(std::move(input)), base_(base) {}

    std::expected<UrlRecord, std::string> run() {
        // back() may move the pointer to just before the start (wrapping), which the
        // following increment undoes, as in the Standard's "decrease pointer by 1".
        for (;; ++p_) {
            // c is kEof when p_ equals the input size, and that position is stepped like any byte.
            int c = p_ < input_.size() ? static_cast<unsigned char>(input_[p_]) : kEof;
            if (auto failure = step(c); !failure.empty()) return std::unexpected(std::move(failure));
            // Checked after the step, so a back() at end of input leaves p_ one below the size and
            // the end is stepped again.
            if (p_ == input_.size()) break;
        }
        return std::move(url_);
    }

private:
    std::string_view remaining() const {
        // The bytes after the current code point; empty at end of input.
        return p_ + 1 <= input_.size() ? std::string_view(input_).substr(p_ + 1) : std::string_view();
    }
    std::string_view from_pointer() const {
        // The bytes from the current code point on, that byte included.
        return p_ <= input_.size() ? std::string_view(input_).substr(p_) : std::string_view();
    }
    // Steps back one so that the loop's increment revisits the current code point.
    void back() { --p_; }
    bool special() const { return url_.is_special(); }
    static bool ends_segment(int c) { return c == kEof || c == '/' || c == '?' || c == '#'; }

    // Starts the query for '?' or the fragment for '#'; false for anything else.
    bool enter_query_or_fragment(int c) {
        if (c == '?') {
            url_.query = "";
            state_ = State::query;
            return true;
        }
        if (c == '#') {
            url_.fragment = "";
            state_ = State::fragment;
            return true;
        }
        return false;
    }
    // Used when a relative reference brings no authority of its own; each caller sets the path and
    // query itself.
    void copy_authority_from_base() {
        url_.username = base_->username;
        url_.password = base_->password;
        url_.host = base_->host;
        url_.port = base_->port;
    }

    // Returns an error text, or empty to go on.
    std::string step(int c);
    std::string authority_step(int c);
    std::string host_step(int c);
    std::string port_step(int c);
    std::string file_host_step(int c);
    void path_step(int c);

    std::string input_;
    // Borrowed, and may be null; when set, it must outlive run().
    const UrlRecord* base_;
    UrlRecord url_;
    State state_ = State::scheme_start;
    // Shared scratch for the scheme, authority, host, port, path segment and raw query text. Each
    // state that fills it clears it on leaving, except the file drive-letter case, which hands it
    // to the path.
    std::string buffer_;
    std::size_t p_ = 0;
    // Set by the first '@' in the authority; any later '@' is kept in the credentials as "%40".
    bool at_sign_seen_ = false;
    // Inside '[' and ']', a ':' belongs to an IPv6 address and does not start the port.
    bool inside_brackets_ = false;
    // Set at the first ':' of the credentials; the bytes after it go to the password.
    bool password_token_seen_ = false;
};

std::string Parser::step(int c) {
    switch (state_) {
        case State::scheme_start:
            // A first byte that is not a letter means there is no scheme; back() lets no_scheme
            // see the same byte.
            if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
                buffer_ += ascii_lower(static_cast<char>(c));
                state_ = State::scheme;
            } else {
                state_ = State::no_scheme;
                back();
            }
            return {};

        case State::scheme:
            if (c != kEof && (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
                              c == '+' || c == '-' || c == '.')) {
                buffer_ += ascii_lower(static_cast<char>(c));
            } else if (c == ':') {
                url_.scheme = std::move(buffer_);
                buffer_.clear();
                // file goes to its own state. A special scheme equal to the base's may still be
                // relative, as with "http:foo" against an http base.
                if (url_.scheme == "file") {
                    state_ = State::file;
                } else if (special() && base_ && base_->scheme == url_.scheme) {
                    state_ = State::special_relative_or_authority;
                } else if (special()) {
                    state_ = State::special_authority_slashes;
                } else if (remaining().starts_with('/')) {
                    state_ = State::path_or_authority;
                    ++p_;
                } else {
                    // Anything else after "scheme:" is an opaque path, as in "mailto:x".
                    url_.has_opaque_path = true;
                    state_ = State::opaque_path;
                }
            } else {
                // Not a scheme after all, as with "ab/c". The scheme buffer is dropped and parsing
                // restarts as a relative reference.
                buffer_.clear();
                state_ = State::no_scheme;
                p_ = static_cast<std::size_t>(-1);  // start over from the first code point
            }
            return {};

        case State::no_scheme:
            // With no base, or with a base that has an opaque path, only a fragment-only input can
            // resolve. It copies the base and replaces the fragment, so "#y" against "mailto:x"
            // gives "mailto:x#y".
            if (!base_ || (base_->has_opaque_path && c != '#')) return error("missing scheme");
            if (base_->has_opaque_path && c == '#') {
                url_.scheme = base_->scheme;
                url_.has_opaque_path = true;
                url_.opaque_path = base_->opaque_path;
                url_.query = base_->query;
                url_.fragment = "";
                state_ = State::fragment;
            } else if (base_->scheme != "file") {
                state_ = State::relative;
                back();
            } else {
                state_ = State::file;
                back();
            }
            return {};

        case State::special_relative_or_authority:
            // Both slashes must be present: the first is c, and ++p_ consumes the second.
            if (c == '/' && remaining().starts_with('/')) {
                state_ = State::special_authority_ignore_slashes;
                ++p_;
            } else {
                state_ = State::relative;
                back();
            }
            return {};

        case State::path_or_authority:
            if (c == '/') {
                state_ = State::authority;
            } else {
                state_ = State::path;
                back();
            }
            return {};

        case State::relative:
            // The scheme comes from the base even when the input had its own, equal one.
            url_.scheme = base_->scheme;
            if (c == '/' || (special() && c == '\\')) {
                state_ = State::relative_slash;
            } else {
                copy_authority_from_base();
                url_.path = base_->path;
                url_.query = base_->query;
                if (!enter_query_or_fragment(c) && c != kEof) {
                    url_.query.reset();
                    shorten_path(url_);
                    state_ = State::path;
                    back();
                }
            }
            return {};

        case State::relative_slash:
            if (special() && (c == '/' || c == '\\')) {
                state_ = State::special_authority_ignore_slashes;
            } else if (c == '/') {
                state_ = State::authority;
            } else {
                copy_authority_from_base();
                state_ = State::path;
                back();
            }
            return {};

        case State::special_authority_slashes:
            state_ = State::special_authority_ignore_slashes;
            // Missing slashes are tolerated: "http:h" still reaches authority, since back() passes
            // 'h' on.
            if (c == '/' && remaining().starts_with('/')) {
                ++p_;
            } else {
                back();
            }
            return {};

        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state_ = State::authority;
                back();
            }
            return {};

        case State::authority:
            return authority_step(c);

        case State::host:
            return host_step(c);

        case State::port:
            return port_step(c);

        case State::file:
            url_.scheme = "file";
            // Starts with an empty host; the branches below may replace it with the base's host or
            // one parsed later.
            url_.host = Host{};
            if (c == '/' || c == '\\') {
                state_ = State::file_slash;
            } else if (base_ && base_->scheme == "file") {
                url_.host = base_->host;
                url_.path = base_->path;
                url_.query = base_->query;
                if (!enter_query_or_fragment(c) && c != kEof) {
                    url_.query.reset();
                    // A drive letter in the input replaces the base path entirely instead of
                    // resolving against its last segment.
                    if (!starts_with_windows_drive_letter(from_pointer())) {
                        shorten_path(url_);
                    } else {
                        url_.path.clear();
                    }
                    state_ = State::path;
                    back();
                }
            } else {
                state_ = State::path;
                back();
            }
            return {};

        case State::file_slash:
            if (c == '/' || c == '\\') {
                state_ = State::file_host;
            } else {
                if (base_ && base_->scheme == "file") {
                    url_.host = base_->host;
                    if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
                        is_normalized_windows_drive_letter(base_->path[0])) {
                        url_.path.push_back(base_->path[0]);
                    }
                }
                state_ = State::path;
                back();
            }
            return {};

        case State::file_host:
            return file_host_step(c);

        case State::path_start:
            if (special()) {
                state_ = State::path;
                // Consumes the slash that starts the path; any other byte is revisited in the path
                // state.
                if (c != '/' && c != '\\') back();
            } else if (!enter_query_or_fragment(c) && c != kEof) {
                state_ = State::path;
                if (c != '/') back();
            }
            return {};

        case State::path:
            path_step(c);
            return {};

        case State::opaque_path:
            if (enter_query_or_fragment(c)) return {};
            if (c == ' ') {
                // A space right before the query or fragment would be lost to trimming on reparse.
                auto rest = remaining();
                url_.opaque_path += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
            } else if (c != kEof) {
                char ch = static_cast<char>(c);
                // Encoded byte by byte, so a multi-byte code point becomes one %XX per byte.
                percent_encode_append(url_.opaque_path, std::string_view(&ch, 1), EncodeSet::c0_control);
            }
            return {};

        case State::query:
            // The raw query is collected and encoded only at '#' or end of input; special schemes
            // also encode '\''.
            if (c == '#' || c == kEof) {
                if (!url_.query) url_.query.emplace();
                percent_encode_append(*url_.query, buffer_,
                                      special() ? EncodeSet::special_query : EncodeSet::query);
                buffer_.clear();
                if (c == '#') {
                    url_.fragment = "";
                    state_ = State::fragment;
                }
            } else {
                buffer_ += static_cast<char>(c);
            }
            return {};

        case State::fragment:
            if (c != kEof) {
                char ch = static_cast<char>(c);
                // The fragment is encoded as it arrives, one byte at a time, with the fragment
                // set.
                percent_encode_append(*url_.fragment, std::string_view(&ch, 1), EncodeSet::fragment);
            }
            return {};
    }
    return {};
}

std::string Parser::authority_step(int c) {
    if (c == '@') {
        // The earlier '@' belongs to the credentials: "a@b@h" gives username "a%40b" and host "h".
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (std::size_t i = 0; i < buffer_.size(); ++i) {
            char ch = buffer_[i];
            // Only the first ':' splits username from password; later ones are encoded into the
            // password.
            if (ch == ':' && !password_token_seen_) {
                password_token_seen_ = true;
                continue;
            }
            percent_encode_append(password_token_seen_ ? url_.password : url_.username,
                                  std::string_view(&ch, 1), EncodeSet::userinfo);
        }
        buffer_.clear();
    } else if (ends_segment(c) || (special() && c == '\\')) {
        if (at_sign_seen_ && buffer_.empty()) return error("credentials without a host");
        // Rewinds over the buffered bytes and the current one so the host state rereads them. With
        // "b" buffered and p_ on the '/', p_ lands on the '@' and the loop moves on to 'b'.
        p_ -= buffer_.size() + 1;
        buffer_.clear();
        state_ = State::host;
    } else {
        buffer_ += static_cast<char>(c);
    }
    return {};
}

std::string Parser::host_step(int c) {
    if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return error("empty host");
        auto host = parse_host(buffer_, !special());
        if (!host) return std::move(host.error());
        url_.host = std::move(*host);
        buffer_.clear();
        state_ = State::port;
    } else if (ends_segment(c) || (special() && c == '\\')) {
        // back() passes the delimiter on to path_start.
        back();
        if (special() && buffer_.empty()) return error("empty host");
        if (buffer_.empty()) {
            url_.host = Host{};
        } else {
            auto host = parse_host(buffer_, !special());
            if (!host) return std::move(host.error());
            url_.host = std::move(*host);
        }
        buffer_.clear();
        state_ = State::path_start;
    } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_ += static_cast<char>(c);
    }
    return {};
}

std::string Parser::port_step(int c) {
    if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
        buffer_ += static_cast<char>(c);
        return {};
    }
    if (!(ends_segment(c) || (special() && c == '\\'))) return error("invalid port");
    if (!buffer_.empty()) {
        unsigned long port = 0;
        for (char d : buffer_) {
            port = port * 10 + static_cast<unsigned long>(d - '0');
            // Checked after each digit, so a long run of digits fails before port can overflow:
            // "65536" fails and "65535" passes.
            if (port > 65535) return error("port out of range");
        }
        if (default_port(url_.scheme) == port) {
            url_.port.reset();
        } else {
            url_.port = static_cast<std::uint16_t>(port);
        }
        buffer_.clear();
    }
    state_ = State::path_start;
    back();
    return {};
}

std::string Parser::file_host_step(int c) {
    // '\\' always ends the host here, because the file scheme is special.
    if (!(ends_segment(c) || c == '\\')) {
        buffer_ += static_cast<char>(c);
        return {};
    }
    back();
    // buffer_ is not cleared in this branch: the path state keeps appending to it, and path_step
    // turns "C|" into "C:" for the first segment.
    if (is_windows_drive_letter(buffer_)) {
        // "file://C:/" names a drive, not a host: the buffer becomes the first segment.
        state_ = State::path;
    } else if (buffer_.empty()) {
        url_.host = Host{};
        state_ = State::path_start;
    } else {
        auto host = parse_host(buffer_, false);
        if (!host) return std::move(host.error());
        if (host->serialized == "localhost") host = Host{};
        url_.host = std::move(*host);
        buffer_.clear();
        state_ = State::path_start;
    }
    return {};
}

void Parser::path_step(int c) {
    bool slash = c == '/' || (special() && c == '\\');
    if (c == kEof || slash || c == '?' || c == '#') {
        // A ".." segment drops the last segment. If no slash follows, an empty segment is added,
        // so "/a/b/.." ends as "/a/".
        if (is_double_dot(buffer_)) {
            shorten_path(url_);
            if (!slash) url_.path.emplace_back();
        } else if (is_single_dot(buffer_) && !slash) {
            url_.path.emplace_back();
        } else if (!is_single_dot(buffer_)) {
            // Only the first segment of a file path is normalised, "C|" to "C:".
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_))
                buffer_[1] = ':';
            url_.path.push_back(std::move(buffer_));
        }
        buffer_.clear();
        // Moves to the query or fragment for '?' or '#'; after '/' or at end of input the state
        // stays path.
        enter_query_or_fragment(c);
    } else {
        char ch = static_cast<char>(c);
        // Segment bytes are encoded as they arrive, and neither '.' nor '%' is in the path set, so
        // the dot checks see "%2e" spellings as typed.
        percent_encode_append(buffer_, std::string_view(&ch, 1), EncodeSet::path);
    }
}

}  // namespace

// prepare_input cleans the input before the parser sees it; base may be null.
std::expected<UrlRecord, std::string> parse_record(std::string_view input, const UrlRecord* base) {
    return Parser(prepare_input(input), base).run();
}

}  // namespace tavik::url
