// The files of each drop, held for the page that got the drop until its
// script has read them: the page asks for each file a piece at a time, at
// tavik-drop://<token>/<index>/<piece>, where the token is 128 random bits in
// lowercase hex, and the client reads a piece only when it is asked for, so
// nothing is read ahead of what the engine has taken. Each piece answers
// once and in order, only to the web view and origin the drop was for, and
// only until the offer is closed (the page script is done) or expires. Main
// thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/drops/dropped_file.h"

namespace tavik::shell {

inline constexpr std::string_view kDropScheme = "tavik-drop";
// Small enough that a few in flight cost little, large enough that a
// gibibyte takes a few hundred requests.
inline constexpr std::size_t kDropPieceSize = std::size_t{4} << 20;

struct DropAddress {
    std::string token;
    std::size_t index = 0;
    std::uint64_t piece = 0;
};

// Exactly "tavik-drop://" + 32 lowercase hex digits + "/" + an index + "/" + a
// piece, both decimal without leading zeros; anything else is no address of ours.
std::optional<DropAddress> parse_drop_uri(std::string_view uri);

// "tavik-drop://<token>/": the page script appends "<index>/<piece>".
std::string drop_base_uri(std::string_view token);

// Who may read an offer: a web view (compared by address only) and the
// origin its page had when the drop landed.
struct DropReader {
    const void* view = nullptr;
    std::string origin;
};

// One piece to read, handed out by DropOffers::take.
struct DropPiece {
    FileDescriptor fd;  // a descriptor of its own, so the piece outlives a closed offer
    std::uint64_t offset = 0;
    std::size_t length = 0;
    std::string type;
    std::uint64_t device = 0;  // of the file's file system
};

class DropOffers {
public:
    using Clock = std::chrono::steady_clock;

    // Holds `files` for `reader` until `expires`; returns the offer's token.
    std::string offer(DropReader reader, std::vector<DroppedFile> files, Clock::time_point expires);

    // The piece a URL names: the next one of its file, handed out once. A
    // file's descriptor closes with its last piece. The error is for the log.
    std::expected<DropPiece, std::string> take(std::string_view uri, const DropReader& asking,
                                               Clock::time_point now);

    // A piece handed out could not be read: the file is left out, for this
    // reason, and nothing more of it is handed out.
    void lose(std::string_view token, std::size_t index, std::string why);

    // Ends the offer and says which files the page did not get whole, with
    // the reason (empty when the page just did not ask for all of it).
    // Unknown tokens give nothing.
    std::map<std::size_t, std::string> close(std::string_view token);

    // Offers still held (expired ones go at the next offer or take).
    std::size_t held() const { return offers_.size(); }

private:
    struct File {
        DroppedFile file;
        std::uint64_t next = 0;  // the piece to hand out next
        std::optional<std::string> lost;
    };
    struct Offer {
        DropReader reader;
        std::vector<File> files;
        Clock::time_point expires;
    };
    void drop_expired(Clock::time_point now);

    std::map<std::string, Offer, std::less<>> offers_;
};

// The number of pieces of a file of `size` bytes.
std::uint64_t drop_pieces(std::uint64_t size);

}  // namespace tavik::shell
