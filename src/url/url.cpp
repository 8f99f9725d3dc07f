/*
 * Builds a parsed record's href once, then serves each getter as a view into it or into the
 * record. UrlBuilder writes the scheme, credentials, host, port, path, query and fragment in that
 * order and records where each part starts and ends. The getters slice href by those offsets, so
 * the offsets must match the appended text exactly. The data, record included, is held through a
 * shared pointer to const and is never changed after build.
 */
#include "url/url.h"

#include "url/url_record.h"

namespace tavik::url {

struct UrlBuilder {
    // The record is taken by value and moved into the data last, after every read from it.
    static Url build(UrlRecord record) {
        auto data = std::make_shared<UrlData>();
        std::string& out = data->href;
        out = record.scheme;
        out += ':';
        // Only a URL with a host gets the "//" authority; a record without one goes straight on to
        // its path.
        if (record.host) {
            out += "//";
            // A password alone still writes the '@', as in ":pw@host", and leaves username_begin
            // equal to username_end.
            if (!record.username.empty() || !record.password.empty()) {
                data->username_begin = out.size();
                out += record.username;
                data->username_end = out.size();
                if (!record.password.empty()) {
                    out += ':';
                    data->password_begin = out.size();
                    out += record.password;
                    data->password_end = out.size();
                }
                out += '@';
            }
            data->host_begin = out.size();
            out += record.host->serialized;
            data->host_end = out.size();
            // port_text stays empty when the record has no port; host() and port() both read it.
            if (record.port) {
                data->port_text = std::to_string(*record.port);
                out += ':';
                out += data->port_text;
            }
        }
        if (record.has_opaque_path) {
            data->pathname_begin = out.size();
            out += record.opaque_path;
        } else {
            // "/." keeps a path that starts with an empty segment from reading as a host.
            if (!record.host && record.path.size() > 1 && record.path.front().empty()) out += "/.";
            // Set after any "/." so pathname() starts at the real first '/'. For path ["", "x"]
            // with no host, href ends in ":/.//x" while pathname() is "//x".
            data->pathname_begin = out.size();
            for (const auto& segment : record.path) {
                out += '/';
                out += segment;
            }
        }
        data->pathname_end = out.size();
        // With no query, both offsets meet at the end of the path, so search() returns empty.
        data->search_begin = data->search_end = out.size();
        if (record.query) {
            out += '?';
            out += *record.query;
            data->search_end = out.size();
        }
        // hash_begin is set even when there is no fragment; hash() then finds nothing after it.
        data->hash_begin = out.size();
        if (record.fragment) {
            out += '#';
            out += *record.fragment;
        }
        data->record = std::move(record);
        return Url(std::move(data));
    }
};

std::expected<Url, std::string> Url::parse(std::string_view input, const Url* base) {
    // The parser is handed the base's record, not its href.
    auto record = parse_record(input, base ? &base->data_->record : nullptr);
    if (!record) return std::unexpected(std::move(record.error()));
    return UrlBuilder::build(std::move(*record));
}

std::expected<Url, std::string> Url::parse(std::string_view input, std::string_view base) {
    auto parsed_base = parse(base);
    // The base's own error text is replaced by this fixed message.
    if (!parsed_base) return std::unexpected(std::string("invalid URL: invalid base URL"));
    return parse(input, &*parsed_base);
}

std::string_view Url::href() const {
    return data_->href;
}

std::string_view Url::protocol() const {
    // The scheme's size plus one also takes in the ':' written right after the scheme.
    return std::string_view(data_->href).substr(0, data_->record.scheme.size() + 1);
}

std::string_view Url::scheme() const {
    return data_->record.scheme;
}

std::string_view Url::username() const {
    return data_->record.username;
}

std::string_view Url::password() const {
    return data_->record.password;
}

std::string_view Url::host() const {
    if (!data_->record.host) return {};
    // Stretches the host span over the ':' and port digits, which follow host_end directly in
    // href.
    std::size_t end = data_->host_end + (data_->port_text.empty() ? 0 : data_->port_text.size() + 1);
    return std::string_view(data_->href).substr(data_->host_begin, end - data_->host_begin);
}

std::string_view Url::hostname() const {
    return data_->record.host ? std::string_view(data_->record.host->serialized) : std::string_view();
}

std::string_view Url::port() const {
    return data_->port_text;
}

std::string_view Url::pathname() const {
    return std::string_view(data_->href)
        .substr(data_->pathname_begin, data_->pathname_end - data_->pathname_begin);
}

std::string_view Url::search() const {
    // A query that is present but empty spans only "?", length 1, and returns empty here, though
    // query() still returns "".
    if (data_->search_end - data_->search_begin <= 1) return {};
    return std::string_view(data_->href).substr(data_->search_begin, data_->search_end - data_->search_begin);
}

std::string_view Url::hash() const {
    // Everything from hash_begin to the end of href is the fragment part, so a bare '#' counts as
    // empty.
    if (data_->href.size() - data_->hash_begin <= 1) return {};
    return std::string_view(data_->href).substr(data_->hash_begin);
}

std::string Url::origin() const {
    const UrlRecord& r = data_->record;
    if (r.scheme == "blob") {
        // A blob URL carries the origin of the URL in its path, for web schemes.
        auto inner = parse(pathname());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
        return "null";
    }
    if (r.scheme == "http" || r.scheme == "https" || r.scheme == "ws" || r.scheme == "wss" ||
        r.scheme == "ftp") {
        // Relies on every record with one of these schemes having a host.
        std::string out = r.scheme + "://" + r.host->serialized;
        if (r.port) out += ":" + data_->port_text;
        return out;
    }
    return "null";
}

HostKind Url::host_kind() const {
    return data_->record.host ? data_->record.host->kind : HostKind::none;
}

std::optional<std::uint16_t> Url::port_number() const {
    return data_->record.port;
}

bool Url::is_special() const {
    return data_->record.is_special();
}

bool Url::has_credentials() const {
    return !data_->record.username.empty() || !data_->record.password.empty();
}

bool Url::has_opaque_path() const {
    return data_->record.has_opaque_path;
}

std::optional<std::string_view> Url::query() const {
    if (!data_->record.query) return std::nullopt;
    return std::string_view(*data_->record.query);
}

std::optional<std::string_view> Url::fragment() const {
    if (!data_->record.fragment) return std::nullopt;
    return std::string_view(*data_->record.fragment);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

}  // namespace tavik::url
