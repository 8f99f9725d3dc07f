// The files of each drop, held for the page that got it.
#include "shell/drops/drop_offers.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>

#include "shell/base/random_hex.h"

namespace tavik::shell {

namespace {

// DropOffers keeps each drop under a random token of 32 lowercase hex digits, with the reader it
// was offered to (a view and an origin), an expiry time and, for each dropped file, the number of
// its next piece. A page asks for a piece by a URI of the form prefix, token, '/', file index,
// '/', piece number. take checks the address and the asker, and only hands out the exact next
// piece, as a duplicated descriptor with an offset and a length. Both offer and take first remove
// expired offers, and close ends an offer and reports which files were lost or not fully read.
constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kTokenDigits = 2 * kTokenBytes;

bool is_token(std::string_view text) {
    return text.size() == kTokenDigits &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string prefix() {
    return std::string(kDropScheme) + "://";
}

// A decimal number without leading zeros, all of `text`.
template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
    // "0" is accepted but "07" is refused, so a piece number has one spelling; from_chars also
    // refuses signs, trailing text and values too large for Number.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    Number value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<DropAddress> parse_drop_uri(std::string_view uri) {
    const std::string start = prefix();
    if (!uri.starts_with(start)) return std::nullopt;
    uri.remove_prefix(start.size());
    // For example, the prefix, the token, then "/2/0" gives file 2, piece 0; a further '/' after
    // the piece number fails the number parse.
    if (uri.size() < kTokenDigits + 1 || uri[kTokenDigits] != '/') return std::nullopt;
    const std::string_view token = uri.substr(0, kTokenDigits);
    const std::string_view rest = uri.substr(kTokenDigits + 1);
    const std::size_t slash = rest.find('/');
    if (!is_token(token) || slash == std::string_view::npos) return std::nullopt;
    const auto index = parse_number<std::size_t>(rest.substr(0, slash));
    const auto piece = parse_number<std::uint64_t>(rest.substr(slash + 1));
    if (!index || !piece) return std::nullopt;
    return DropAddress{std::string(token), *index, *piece};
}

std::string drop_base_uri(std::string_view token) {
    return prefix() + std::string(token) + "/";
}

// Rounds up: one piece size plus one byte takes two pieces, and an empty file takes none, so take
// always refuses it while close counts it as complete.
std::uint64_t drop_pieces(std::uint64_t size) {
    return (size + kDropPieceSize - 1) / kDropPieceSize;
}

std::string DropOffers::offer(DropReader reader, std::vector<DroppedFile> files, Clock::time_point expires) {
    drop_expired(Clock::now());
    std::string token = random_hex(kTokenBytes);
    Offer& held = offers_[token];
    held.reader = std::move(reader);
    held.expires = expires;
    for (auto& file : files)
        held.files.push_back({std::move(file), 0, std::nullopt});
    return token;
}

std::expected<DropPiece, std::string> DropOffers::take(std::string_view uri, const DropReader& asking,
                                                       Clock::time_point now) {
    drop_expired(now);
    auto address = parse_drop_uri(uri);
    if (!address) return std::unexpected(std::string("not a drop address"));
    auto found = offers_.find(address->token);
    if (found == offers_.end()) return std::unexpected(std::string("no such drop, or it is over"));
    Offer& held = found->second;
    if (held.reader.view != asking.view || held.reader.origin != asking.origin)
        return std::unexpected(std::string("asked by another page"));
    if (address->index >= held.files.size()) return std::unexpected(std::string("no such file"));
    File& file = held.files[address->index];
    const std::uint64_t pieces = drop_pieces(file.file.size);
    // Pieces go strictly in order: a repeat or a skip is refused, and after the last piece next
    // equals pieces.
    if (file.lost || address->piece != file.next || file.next >= pieces)
        return std::unexpected(std::string("not the next piece of a file still offered"));

    DropPiece piece;
    // Each piece gets its own close-on-exec copy, so the held descriptor can be let go after the
    // last piece while the copies stay with the caller.
    piece.fd = FileDescriptor(fcntl(file.file.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!piece.fd) return std::unexpected(std::string("out of descriptors"));
    piece.offset = file.next * kDropPieceSize;
    // Only the last piece can be short: with a piece size P and a file of 2.5P, piece 2 has offset
    // 2P and length 0.5P.
    piece.length =
        static_cast<std::size_t>(std::min<std::uint64_t>(kDropPieceSize, file.file.size - piece.offset));
    piece.type = file.file.type;
    piece.device = file.file.device;
    if (++file.next == pieces) file.file.fd = FileDescriptor();
    return piece;
}

void DropOffers::lose(std::string_view token, std::size_t index, std::string why) {
    auto found = offers_.find(token);
    if (found == offers_.end() || index >= found->second.files.size()) return;
    File& file = found->second.files[index];
    // The reason is kept for close, and the descriptor goes at once; an unknown token or index
    // does nothing.
    file.lost = std::move(why);
    file.file.fd = FileDescriptor();
}

std::map<std::size_t, std::string> DropOffers::close(std::string_view token) {
    std::map<std::size_t, std::string> missing;
    auto found = offers_.find(token);
    if (found == offers_.end()) return missing;
    for (std::size_t i = 0; i < found->second.files.size(); ++i) {
        const File& file = found->second.files[i];
        // A lost file reports its reason, and an unfinished one reports an empty reason.
        if (file.lost)
            missing.emplace(i, *file.lost);
        else if (file.next < drop_pieces(file.file.size))
            missing.emplace(i, std::string());
    }
    offers_.erase(found);
    return missing;
}

void DropOffers::drop_expired(Clock::time_point now) {
    // An offer is over at its own expiry time, not only after it.
    std::erase_if(offers_, [now](const auto& entry) { return entry.second.expires <= now; });
}

}  // namespace tavik::shell
