/*
 * Compiles a URL pattern string into eight per-component globs whose only wildcard is "*", and
 * tests parsed URLs against them. compile tokenizes the input leniently, and
 * ConstructorStringParser splits it into the text of each component. Components left unwritten are
 * filled with defaults. Each component's text is then tokenized strictly by compile_component,
 * broken into fixed runs and wildcards, and each fixed run is canonicalized by a per-component
 * Encoder so it takes the form a parsed URL reports. The protocol glob is built first because
 * whether it can match a special scheme decides how the hostname and pathname are canonicalized.
 * matches requires every component's glob to accept the URL's corresponding part.
 */
#include "url/url_pattern.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url/url_pattern_tokenizer.h"

namespace tavik::url {

namespace {

// These indices address kComponentNames, ComponentTexts and UrlPattern::components_ alike, so the
// three must stay in this order.
constexpr std::size_t kProtocol = 0;
constexpr std::size_t kUsername = 1;
constexpr std::size_t kPassword = 2;
constexpr std::size_t kHostname = 3;
constexpr std::size_t kPort = 4;
constexpr std::size_t kPathname = 5;
constexpr std::size_t kSearch = 6;
constexpr std::size_t kHash = 7;
// Also serves as the "no component" result of component_of.
constexpr std::size_t kComponentCount = 8;

constexpr std::array<std::string_view, kComponentCount> kComponentNames = {
    "protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"};

// A protocol glob that can match any of these is treated as special: authority parsing without
// "//" and path canonicalization through the URL parser.
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp", "file", "http", "https", "ws", "wss"};

// A scheme that takes the generic (non-special) URL parsing path, used where
// fixed text must be canonicalized without a special scheme's rules.
constexpr std::string_view kPlainScheme = "x-pattern";

// `component` must be below kComponentCount because it indexes kComponentNames.
std::string unsupported(std::string_view what, std::size_t component) {
    std::string message = "unsupported URL pattern syntax: ";
    message += what;
    message += " in ";
    message += kComponentNames[component];
    return message;
}

std::string invalid(std::string_view what, std::string_view text) {
    std::string message = "invalid URL pattern: ";
    message += what;
    message += " '";
    message += text;
    message += "'";
    return message;
}

// ---------------------------------------------------------------------------
// Splitting the constructor string into components

enum class State : std::uint8_t {
    // init, authority and done hold no component text of their own, so change_state never stores a
    // result for them.
    init,
    protocol,
    authority,
    username,
    password,
    hostname,
    port,
    pathname,
    search,
    hash,
    done,
};

// Returns kComponentCount for init, authority and done. That value is out of range for result_, so
// callers must exclude those states first.
std::size_t component_of(State state) {
    switch (state) {
        case State::protocol:
            return kProtocol;
        case State::username:
            return kUsername;
        case State::password:
            return kPassword;
        case State::hostname:
            return kHostname;
        case State::port:
            return kPort;
        case State::pathname:
            return kPathname;
        case State::search:
            return kSearch;
        case State::hash:
            return kHash;
        default:
            return kComponentCount;
    }
}

using ComponentTexts = std::array<std::optional<std::string>, kComponentCount>;

// Declared ahead because the parser's protocol state compiles the protocol text to learn whether
// it is special, and the definition follows compile_component.
std::expected<UrlPattern::Glob, std::string> compile_protocol(std::string_view text);

// Splits the token list into component texts with a state machine. component_start_ marks the
// first token of the current component. When a delimiter is seen, change_state stores the input
// text from that token up to the current one. rewind jumps back to component_start_ so the same
// tokens are re-read in a new state, for example once a ":" proves the leading text was a
// protocol.
class ConstructorStringParser {
public:
    ConstructorStringParser(std::string_view input, std::vector<Token> tokens)
        : input_(input), tokens_(std::move(tokens)) {}

    // token_increment_ is reset to 1 on each pass. rewind and change_state set it to 0, because
    // they have already placed token_index_ where the next pass must look.
    std::expected<ComponentTexts, std::string> parse() {
        while (token_index_ < tokens_.size()) {
            token_increment_ = 1;
            if (tokens_[token_index_].type == TokenType::end) {
                // The end was reached without a ":", so there is no protocol. The text is re-read
                // as a hash, a search or a pathname depending on its first token, and compile
                // later rejects the result because the protocol is unset.
                if (state_ == State::init) {
                    rewind();
                    if (is_hash_prefix()) {
                        change_state(State::hash, 1);
                    } else if (is_search_prefix()) {
                        change_state(State::search, 1);
                    } else {
                        change_state(State::pathname, 0);
                    }
                    token_index_ += token_increment_;
                    continue;
                }
                if (state_ == State::authority) {
                    rewind_and_set_state(State::hostname);
                    token_index_ += token_increment_;
                    continue;
                }
                change_state(State::done, 0);
                break;
            }
            // Inside "{...}" no token is taken as a delimiter. A close token lowers the depth and
            // then falls through to step_state, where it matches no delimiter because it is not a
            // character token.
            if (group_depth_ > 0) {
                if (is_type(TokenType::close)) {
                    --group_depth_;
                } else {
                    token_index_ += token_increment_;
                    continue;
                }
            }
            if (is_type(TokenType::open)) {
                ++group_depth_;
                token_index_ += token_increment_;
                continue;
            }
            // Only the protocol state can fail here, by way of compile_protocol.
            if (auto step = step_state(); !step) return std::unexpected(step.error());
            token_index_ += token_increment_;
        }
        // A hostname written without a port gets an empty port, so the pattern asks for a URL with
        // no explicit port instead of a wildcard.
        if (result_[kHostname] && !result_[kPort]) result_[kPort] = std::string();
        return std::move(result_);
    }

private:
    std::expected<void, std::string> step_state() {
        switch (state_) {
            case State::init:
                // Any delimiting ":" means the input starts with a protocol. Rewinding makes the
                // protocol state re-read from the first token.
                if (is_char(":")) rewind_and_set_state(State::protocol);
                break;
            case State::protocol:
                if (is_char(":")) {
                    // The protocol is compiled here only to learn whether it can match a special
                    // scheme. compile compiles it again for the final pattern.
                    auto protocol = compile_protocol(component_string());
                    if (!protocol) return std::unexpected(protocol.error());
                    for (std::string_view scheme : kSpecialSchemes) {
                        if (protocol->matches(scheme)) protocol_is_special_ = true;
                    }
                    State next = State::pathname;
                    std::size_t skip = 1;
                    if (is_char("/", token_index_ + 1) && is_char("/", token_index_ + 2)) {
                        next = State::authority;
                        skip = 3;
                    } else if (protocol_is_special_) {
                        next = State::authority;
                    }
                    change_state(next, skip);
                }
                break;
            case State::authority:
                // An "@" anywhere in the authority means credentials come first, so the text is
                // re-read from its start as a username. A "/", "?" or "#" before any "@" means
                // there are none.
                if (is_char("@")) {
                    rewind_and_set_state(State::username);
                } else if (is_char("/") || is_search_prefix() || is_hash_prefix()) {
                    rewind_and_set_state(State::hostname);
                }
                break;
            case State::username:
                if (is_char(":")) {
                    change_state(State::password, 1);
                } else if (is_char("@")) {
                    change_state(State::hostname, 1);
                }
                break;
            case State::password:
                if (is_char("@")) change_state(State::hostname, 1);
                break;
            case State::hostname:
                // Bracket depth keeps the colons of "[::1]" from being taken as the port
                // separator.
                if (is_char("[")) {
                    ++ipv6_bracket_depth_;
                } else if (is_char("]")) {
                    --ipv6_bracket_depth_;
                } else if (is_char(":") && ipv6_bracket_depth_ == 0) {
                    change_state(State::port, 1);
                } else if (is_char("/")) {
                    // Skip is 0 because the "/" is the first character of the pathname, while "?"
                    // and "#" are delimiters that belong to neither component.
                    change_state(State::pathname, 0);
                } else if (is_search_prefix()) {
                    change_state(State::search, 1);
                } else if (is_hash_prefix()) {
                    change_state(State::hash, 1);
                }
                break;
            case State::port:
                if (is_char("/")) {
                    change_state(State::pathname, 0);
                } else if (is_search_prefix()) {
                    change_state(State::search, 1);
                } else if (is_hash_prefix()) {
                    change_state(State::hash, 1);
                }
                break;
            case State::pathname:
                if (is_search_prefix()) {
                    change_state(State::search, 1);
                } else if (is_hash_prefix()) {
                    change_state(State::hash, 1);
                }
                break;
            case State::search:
                if (is_hash_prefix()) change_state(State::hash, 1);
                break;
            case State::hash:
            case State::done:
                break;
        }
        return {};
    }

    // Indices past the end, from lookahead at token_index_ + 1 and + 2, are clamped to the last
    // token.
    const Token& safe_token(std::size_t index) const {
        return index < tokens_.size() ? tokens_[index] : tokens_.back();
    }
    bool is_type(TokenType type) const { return tokens_[token_index_].type == type; }

    // A delimiter counts when written as plain text, escaped or not; inside a
    // regular expression or as part of a name it is not a delimiter.
    bool is_char(std::string_view value, std::size_t index) const {
        const Token& token = safe_token(index);
        if (token.value != value) return false;
        return token.type == TokenType::character || token.type == TokenType::escaped_character ||
               token.type == TokenType::invalid_character;
    }
    bool is_char(std::string_view value) const { return is_char(value, token_index_); }

    bool is_hash_prefix() const { return is_char("#"); }

    // "?" after a name, regular expression, group or wildcard is a modifier;
    // anywhere else it starts the search.
    bool is_search_prefix() const {
        // A plain or escaped "?" always starts the search. A "?" of any other token type does so
        // only when nothing before it could take it as a modifier.
        if (is_char("?")) return true;
        if (tokens_[token_index_].value != "?") return false;
        if (token_index_ == 0) return true;
        const TokenType previous = safe_token(token_index_ - 1).type;
        return previous != TokenType::name && previous != TokenType::regexp && previous != TokenType::close &&
               previous != TokenType::asterisk;
    }

    std::string component_string() const {
        const std::size_t start = safe_token(component_start_).index;
        const std::size_t end = tokens_[token_index_].index;
        return std::string(input_.substr(start, end - start));
    }

    // Setting the increment to 0 keeps parse from stepping past component_start_, so its token is
    // examined first in the new state.
    void rewind() {
        token_index_ = component_start_;
        token_increment_ = 0;
    }
    void rewind_and_set_state(State state) {
        rewind();
        state_ = state;
    }

    // Stores the finished component, fills components jumped over, then moves past `skip`
    // delimiter tokens so the next component starts after them.
    void change_state(State next, std::size_t skip) {
        if (state_ != State::init && state_ != State::authority && state_ != State::done) {
            result_[component_of(state_)] = component_string();
        }
        if (state_ != State::init && next != State::done) {
            const bool before_host = state_ == State::protocol || state_ == State::authority ||
                                     state_ == State::username || state_ == State::password;
            const bool before_path = before_host || state_ == State::hostname || state_ == State::port;
            const bool before_search = before_path || state_ == State::pathname;
            // Components skipped over between two written ones must be empty,
            // not wildcards.
            if (before_host &&
                (next == State::port || next == State::pathname || next == State::search ||
                 next == State::hash) &&
                !result_[kHostname]) {
                result_[kHostname] = std::string();
            }
            if (before_path && (next == State::search || next == State::hash) && !result_[kPathname]) {
                result_[kPathname] = protocol_is_special_ ? "/" : "";
            }
            if (before_search && next == State::hash && !result_[kSearch]) result_[kSearch] = std::string();
        }
        // The increment is zeroed because token_index_ already points at the next component's
        // first token.
        state_ = next;
        token_index_ += skip;
        component_start_ = token_index_;
        token_increment_ = 0;
    }

    // A view into compile's local string, which outlives this parser since the parser lives only
    // within one full expression.
    std::string_view input_;
    std::vector<Token> tokens_;
    ComponentTexts result_;
    std::size_t component_start_ = 0;
    std::size_t token_index_ = 0;
    std::size_t token_increment_ = 1;
    // Nesting depth of "{...}" groups, inside which delimiters are ignored.
    std::size_t group_depth_ = 0;
    // Bracket nesting within the hostname only, so an IPv6 literal's colons are not taken as the
    // port delimiter.
    std::size_t ipv6_bracket_depth_ = 0;
    // Set once the protocol is compiled, and read both for the missing-"//" case and for filling
    // an unwritten pathname with "/".
    bool protocol_is_special_ = false;
    State state_ = State::init;
};

// ---------------------------------------------------------------------------
// Canonicalizing fixed text

// Canonicalizes one run of fixed text. `whole` is true when the run is the
// entire component (no wildcard around it).
using Encoder = std::function<std::expected<std::string, std::string>(std::string_view text, bool whole)>;

// Removes every tab, LF and CR wherever it appears, not only at the ends.
std::string without_tab_or_newline(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// Writes two uppercase hex digits from the high and low nibbles, so 0x3F becomes "%3F".
void percent_encode_byte(std::string& out, unsigned char byte) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

// Percent-encodes C0 controls, non-ASCII and every character of `extra`.
std::string percent_encode(std::string_view text, std::string_view extra) {
    std::string out;
    for (char c : without_tab_or_newline(text)) {
        const auto byte = static_cast<unsigned char>(c);
        // DEL (0x7F) is also encoded because it is above 0x7E. "%" is not in any set here, so
        // escapes already written pass through unchanged.
        if (byte < 0x20 || byte > 0x7E || extra.find(c) != std::string_view::npos) {
            percent_encode_byte(out, byte);
        } else {
            out += c;
        }
    }
    return out;
}

// Each set lists the printable characters percent-encoded in that component in addition to
// controls and non-ASCII bytes.
constexpr std::string_view kQuerySet = " \"#<>";
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";

// Builds a complete URL around the text so the URL parser checks the scheme, then returns the
// scheme as the parser reports it.
std::expected<std::string, std::string> canonical_protocol(std::string_view text) {
    std::string input(text);
    input += "://dummy.invalid/";
    auto parsed = Url::parse(input);
    if (!parsed) return std::unexpected(invalid("invalid protocol", text));
    return std::string(parsed->scheme());
}

std::expected<std::string, std::string> canonical_port(std::string_view text, bool whole) {
    const std::string digits = without_tab_or_newline(text);
    // An empty run is rejected. Such a run exists only when the port text has fixed characters,
    // because a run of nothing is never produced.
    if (digits.empty()) return std::unexpected(invalid("invalid port", text));
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(invalid("invalid port", text));
    }
    // Port digits next to a wildcard stay as written: dropping their leading
    // zeros would change which ports they match.
    if (!whole) return digits;
    // The limit is checked after each digit, so the value never exceeds 655359 and cannot
    // overflow. "0080" becomes "80", and "65536" is rejected.
    std::uint32_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::unexpected(invalid("invalid port", text));
    }
    return std::to_string(value);
}

// Host text goes through the URL parser under `scheme`, so the pattern holds
// the same lower-cased, IDNA-mapped form a parsed URL reports.
std::expected<std::string, std::string> canonical_hostname(std::string_view text, bool whole,
                                                           std::string_view scheme, bool ipv6) {
    // A partial IPv6 literal next to a wildcard would not parse on its own. It is only checked for
    // hex digits, brackets and colons, and its letters are lower-cased.
    if (ipv6 && !whole) {
        std::string out;
        for (char c : text) {
            const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex && c != '[' && c != ']' && c != ':') {
                return std::unexpected(invalid("invalid IPv6 hostname", text));
            }
            out += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        }
        return out;
    }
    // These would end the host or start credentials or a port when spliced
    // into a URL, and a host never contains them.
    const std::string_view stoppers = ipv6 ? "/?#@\\" : "/?#@\\:";
    if (text.find_first_of(stoppers) != std::string_view::npos) {
        return std::unexpected(invalid("invalid hostname", text));
    }
    std::string input(scheme);
    input += "://";
    input += text;
    input += "/";
    auto parsed = Url::parse(input);
    if (!parsed) return std::unexpected(invalid("invalid hostname", text));
    // Next to a wildcard, digits read as an IPv4 address would be rewritten
    // ("10.0.0." becomes "10.0.0.0") and no longer mean what was written.
    const HostKind kind = parsed->host_kind();
    if (!whole && (kind == HostKind::ipv4 || kind == HostKind::ipv6)) {
        return std::unexpected(unsupported("wildcard inside an IP address", kHostname));
    }
    return std::string(parsed->hostname());
}

// Path text goes through the URL parser so dot segments and percent-encoding
// come out as they do in a parsed URL's pathname.
std::expected<std::string, std::string> canonical_pathname(std::string_view text) {
    // Text without a leading "/" gets "/-" in front so the parser treats it as an absolute path,
    // and the prefix is stripped afterward. For example, "foo" parses as "/-foo" and yields "foo".
    const bool leading_slash = !text.empty() && text.front() == '/';
    std::string path = leading_slash ? std::string() : std::string("/-");
    path += without_tab_or_newline(text);
    // The URL parser trims trailing spaces and controls and treats "?" and "#"
    // as delimiters; encoding them first gives what the path would hold.
    std::size_t keep = path.size();
    // keep ends up just past the last byte above 0x20. For "/a ", the trailing space is sent as
    // "%20" instead of being trimmed.
    while (keep > 0 && static_cast<unsigned char>(path[keep - 1]) <= 0x20)
        --keep;
    std::string input(kPlainScheme);
    input += "://dummy";
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (i >= keep || c == '?' || c == '#') {
            percent_encode_byte(input, static_cast<unsigned char>(c));
        } else {
            input += c;
        }
    }
    auto parsed = Url::parse(input);
    if (!parsed) return std::unexpected(invalid("invalid pathname", text));
    std::string_view result = parsed->pathname();
    if (!leading_slash) {
        // If the parsed path no longer starts with the added prefix, the text has altered it, so
        // it cannot be separated back out.
        if (!result.starts_with("/-")) return std::unexpected(invalid("invalid pathname", text));
        result.remove_prefix(2);
    }
    return std::string(result);
}

// ---------------------------------------------------------------------------
// Compiling one component

bool is_special_pattern_char(char c) {
    return c == '+' || c == '*' || c == '?' || c == ':' || c == '{' || c == '}' || c == '(' || c == ')' ||
           c == '\\';
}

// Only fixed text and bare "*" are accepted. Named groups, regular expressions, "{...}" groups and
// stray modifiers are reported as unsupported. Consecutive fixed tokens collect in `pending`, and
// flush turns them into one run.
std::expected<UrlPattern::Glob, std::string> compile_component(std::string_view text, std::size_t component,
                                                               const Encoder& encode) {
    auto tokens = tokenize(text, Policy::strict);
    if (!tokens) {
        std::string message = "invalid URL pattern: ";
        message += tokens.error();
        message += " in ";
        message += kComponentNames[component];
        return std::unexpected(message);
    }

    struct Run {
        std::string text;
        bool wildcard;
    };
    std::vector<Run> runs;
    std::string pending;
    auto flush = [&] {
        if (!pending.empty()) runs.push_back({std::move(pending), false});
        pending.clear();
    };

    const std::vector<Token>& list = *tokens;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Token& token = list[i];
        switch (token.type) {
            case TokenType::character:
                // A "/" right before a wildcard in a pathname is canonicalized
                // on its own, apart from the text before it.
                if (component == kPathname && token.value == "/" && list[i + 1].type == TokenType::asterisk) {
                    flush();
                    runs.push_back({"/", false});
                } else {
                    pending += token.value;
                }
                break;
            case TokenType::escaped_character:
                pending += token.value;
                break;
            case TokenType::asterisk: {
                const TokenType next = list[i + 1].type;
                // "*?", "*+" and "**" are rejected because the glob has no way to express them.
                if (next == TokenType::other_modifier || next == TokenType::asterisk) {
                    return std::unexpected(unsupported("modifier after a wildcard", component));
                }
                flush();
                runs.push_back({std::string(), true});
                break;
            }
            case TokenType::name:
                return std::unexpected(unsupported("named group", component));
            case TokenType::regexp:
                return std::unexpected(unsupported("regular expression group", component));
            case TokenType::open:
            case TokenType::close:
                return std::unexpected(unsupported("'{...}' group", component));
            case TokenType::other_modifier: {
                std::string what = "unescaped '";
                what += token.value;
                what += "'";
                return std::unexpected(unsupported(what, component));
            }
            case TokenType::invalid_character:
            case TokenType::end:
                break;
        }
    }
    flush();

    // Canonicalization that would change meaning next to a wildcard, such as port zero-stripping,
    // runs only when the component is a single fixed run.
    const bool whole = runs.size() == 1 && !runs.front().wildcard;
    // The vector starts with one empty piece, and each wildcard opens a new one, so "a*b*" gives
    // {"a", "b", ""}. Adjacent fixed runs are appended to the same piece. Empty text gives {""},
    // which matches only the empty string.
    std::vector<std::string> pieces(1);
    for (const Run& run : runs) {
        if (run.wildcard) {
            pieces.emplace_back();
            continue;
        }
        auto encoded = encode(run.text, whole);
        if (!encoded) return std::unexpected(encoded.error());
        pieces.back() += *encoded;
    }
    return UrlPattern::Glob(std::move(pieces));
}

// The protocol encoder ignores `whole`: every fixed run goes through the URL parser as a scheme.
std::expected<UrlPattern::Glob, std::string> compile_protocol(std::string_view text) {
    return compile_component(text, kProtocol,
                             [](std::string_view run, bool) { return canonical_protocol(run); });
}

}  // namespace

// ---------------------------------------------------------------------------

UrlPattern::Glob::Glob(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    // Joins the pieces with "*" and escapes pattern characters, so {"a+b", ""} becomes "a\+b*".
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (i > 0) text_ += '*';
        for (char c : pieces_[i]) {
            if (is_special_pattern_char(c)) text_ += '\\';
            text_ += c;
        }
    }
}

// With only "*" wildcards, the first piece anchors the start, the last the
// end, and each middle piece can take its leftmost place: an earlier place
// never leaves less room for the pieces after it.
bool UrlPattern::Glob::matches(std::string_view value) const {
    // A single piece means no wildcard, so only exact equality can match.
    if (pieces_.size() == 1) return value == pieces_.front();
    const std::string& first = pieces_.front();
    const std::string& last = pieces_.back();
    // Keeps the first and last pieces from overlapping. "ab*ba" against "aba" passes both the
    // prefix and suffix checks but fails here, since 3 < 4.
    if (value.size() < first.size() + last.size()) return false;
    if (!value.starts_with(first) || !value.ends_with(last)) return false;
    std::string_view rest = value.substr(first.size(), value.size() - first.size() - last.size());
    // Each middle piece is searched only after the previous piece's match, so pieces stay in order
    // and never overlap.
    for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
        const std::size_t at = rest.find(pieces_[i]);
        if (at == std::string_view::npos) return false;
        rest.remove_prefix(at + pieces_[i].size());
    }
    return true;
}

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view constructor_string) {
    // The text is made valid UTF-8 first, and every component text is later cut from this string.
    const std::string input = to_valid_utf8(constructor_string);
    auto tokens = tokenize(input, Policy::lenient);
    if (!tokens) return std::unexpected(tokens.error());
    auto parsed = ConstructorStringParser(input, std::move(*tokens)).parse();
    if (!parsed) return std::unexpected(parsed.error());
    ComponentTexts& texts = *parsed;

    if (!texts[kProtocol]) {
        // The parser leaves the protocol unset only when the input has no protocol delimiter.
        return std::unexpected(invalid("no protocol (relative patterns are not supported) in", input));
    }
    for (auto& text : texts) {
        // Components not written at all match anything.
        if (!text) text = "*";
    }
    // Granting a site means every page of it, whatever its query or fragment.
    if (*texts[kPathname] == "" || *texts[kPathname] == "/") texts[kPathname] = "*";
    // Components that change_state filled with "" to stop a wildcard are widened back here for
    // search and hash, as they are for the pathname above.
    if (texts[kSearch]->empty()) texts[kSearch] = "*";
    if (texts[kHash]->empty()) texts[kHash] = "*";

    UrlPattern pattern;
    auto protocol = compile_protocol(*texts[kProtocol]);
    if (!protocol) return std::unexpected(protocol.error());
    pattern.components_[kProtocol] = std::move(*protocol);
    const Glob& protocol_glob = pattern.components_[kProtocol];

    // A wildcard protocol is special if it can match any special scheme; "http*" matches both
    // "http" and "https".
    bool special = false;
    for (std::string_view scheme : kSpecialSchemes) {
        if (protocol_glob.matches(scheme)) special = true;
    }
    // Hosts are canonicalized under the pattern's own scheme when it is fixed;
    // under a wildcard scheme, special-scheme rules apply if it can match one.
    std::string host_scheme(protocol_glob.has_wildcard() ? (special ? "https" : kPlainScheme)
                                                         : protocol_glob.fixed_text());
    // A protocol compiled from empty text is fixed yet names no scheme, so the generic scheme is
    // used.
    if (host_scheme.empty()) host_scheme = kPlainScheme;

    auto userinfo = [](std::string_view run, bool) -> std::expected<std::string, std::string> {
        return percent_encode(run, kUserinfoSet);
    };
    const std::string& hostname_text = *texts[kHostname];
    // A hostname counts as IPv6 when it opens with "[", whether written plainly, escaped, or at
    // the start of a group.
    const bool ipv6 =
        hostname_text.starts_with("[") || hostname_text.starts_with("\\[") || hostname_text.starts_with("{[");
    auto hostname = [&](std::string_view run, bool whole) {
        return canonical_hostname(run, whole, host_scheme, ipv6);
    };
    auto port = [](std::string_view run, bool whole) { return canonical_port(run, whole); };
    // Non-special paths only have controls and non-ASCII bytes encoded, with no dot-segment
    // handling.
    auto pathname = [special](std::string_view run, bool) -> std::expected<std::string, std::string> {
        if (special) return canonical_pathname(run);
        return percent_encode(run, "");
    };
    auto search = [](std::string_view run, bool) -> std::expected<std::string, std::string> {
        return percent_encode(run, kQuerySet);
    };
    auto hash = [](std::string_view run, bool) -> std::expected<std::string, std::string> {
        return percent_encode(run, kFragmentSet);
    };
    // The protocol is left out of this list because it was compiled above and the hostname and
    // pathname encoders depend on it.
    const std::array<std::pair<std::size_t, Encoder>, 7> rest = {{
        {kUsername, userinfo},
        {kPassword, userinfo},
        {kHostname, hostname},
        {kPort, port},
        {kPathname, pathname},
        {kSearch, search},
        {kHash, hash},
    }};
    for (const auto& [component, encoder] : rest) {
        auto glob = compile_component(*texts[component], component, encoder);
        if (!glob) return std::unexpected(glob.error());
        pattern.components_[component] = std::move(*glob);
    }

    // An explicit default port is the same as no port: parsed URLs drop it.
    const Glob& port_glob = pattern.components_[kPort];
    if (!protocol_glob.has_wildcard() && !port_glob.has_wildcard()) {
        const auto default_number = default_port(protocol_glob.fixed_text());
        if (default_number && port_glob.fixed_text() == std::to_string(*default_number)) {
            pattern.components_[kPort] = Glob();
        }
    }
    return pattern;
}

// An absent query or fragment is compared as empty text, so a "*" glob still matches it.
bool UrlPattern::matches(const Url& url) const {
    return components_[kProtocol].matches(url.scheme()) && components_[kUsername].matches(url.username()) &&
           components_[kPassword].matches(url.password()) && components_[kHostname].matches(url.hostname()) &&
           components_[kPort].matches(url.port()) && components_[kPathname].matches(url.pathname()) &&
           components_[kSearch].matches(url.query().value_or(std::string_view())) &&
           components_[kHash].matches(url.fragment().value_or(std::string_view()));
}

}  // namespace tavik::url
