/*
 * Tests the drop offer registry. parse_drop_uri accepts only an address of the exact form scheme,
 * 32 lowercase hex token, decimal index and decimal piece. DropOffers hands each piece of an
 * offered file out once, in order, and only to the view and origin the files were offered to,
 * until the offer is closed or expires. The Offers fixture writes real files into a scratch
 * folder, opens them with open_dropped_file and reads taken pieces back with read_dropped_piece,
 * so the tests check the bytes handed out. Descriptor counts from /proc/self/fd show when an
 * offer's files are closed.
 */
#include "shell/drops/drop_offers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "scratch_folder.h"
#include "shell/drops/dropped_file.h"

using tavik::shell::drop_base_uri;
using tavik::shell::DropOffers;
using tavik::shell::DroppedFile;
using tavik::shell::DropPiece;
using tavik::shell::DropReader;
using tavik::shell::kDropPieceSize;
using tavik::shell::parse_drop_uri;

namespace {

namespace fs = std::filesystem;

// 32 lowercase hex digits; the parse cases below refuse one digit fewer, one digit more, or
// capitals.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Lists /proc/self/fd. The iterator's own descriptor is counted in every call alike, so the
// difference between two calls measures what the code under test opened or closed.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST(DropUri, OnlyTheExactShapeIsAnAddress) {
    const std::string base = std::string("tavik-drop://") + kToken + "/";
    // Each URI is paired with the (index, piece) it must parse to, or nullopt. A lone "0" is
    // allowed, but leading zeros, signs, empty parts, extra segments, a query or fragment, a
    // number too large to fit, and any change to the scheme's case or the token's length are all
    // refused.
    const std::pair<std::string, std::optional<std::pair<std::size_t, std::uint64_t>>> cases[] = {
        {base + "0/0", std::pair{0, 0}},
        {base + "17/255", std::pair{17, 255}},
        {base + "0", std::nullopt},
        {base + "0/", std::nullopt},
        {base + "/0", std::nullopt},
        {base + "01/0", std::nullopt},
        {base + "0/01", std::nullopt},
        {base + "-1/0", std::nullopt},
        {base + "1/0/", std::nullopt},
        {base + "1/0/0", std::nullopt},
        {base + "1/0?x", std::nullopt},
        {base + "1/0#x", std::nullopt},
        {base + "99999999999999999999999/0", std::nullopt},
        {"tavik-drop://0123456789ABCDEF0123456789ABCDEF/0/0", std::nullopt},
        {"tavik-drop://0123456789abcdef0123456789abcde/0/0", std::nullopt},
        {"tavik-drop://0123456789abcdef0123456789abcdef0/0/0", std::nullopt},
        {"TAVIK-DROP://0123456789abcdef0123456789abcdef/0/0", std::nullopt},
        {"tavik://0123456789abcdef0123456789abcdef/0/0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [uri, expected] : cases) {
        auto address = parse_drop_uri(uri);
        EXPECT_EQ(address.has_value(), expected.has_value()) << uri;
        // Fields are compared only when both sides parsed; a mismatch in has_value was already
        // reported on the line above.
        if (address && expected) {
            EXPECT_EQ(address->token, kToken);
            EXPECT_EQ(address->index, expected->first);
            EXPECT_EQ(address->piece, expected->second);
        }
    }
}

class Offers : public testing::Test {
protected:
    // Writes `content` to a new file in the scratch folder and opens it as a drop would; the
    // DroppedFile is moved out and owns its descriptor.
    DroppedFile file(const std::string& name, const std::string& content) {
        std::ofstream(dir_ / name, std::ios::binary) << content;
        auto opened = tavik::shell::open_dropped_file((dir_ / name).string());
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }
    std::vector<DroppedFile> two_files() {
        std::vector<DroppedFile> files;
        files.push_back(file("a.txt", "first"));
        files.push_back(file("b.txt", "second"));
        return files;
    }
    // Reads exactly the piece's byte range from its descriptor; on failure the error is printed
    // and the caller compares an empty string.
    static std::string read(const DropPiece& piece) {
        auto bytes = tavik::shell::read_dropped_piece(piece.fd.get(), piece.offset, piece.length);
        EXPECT_TRUE(bytes) << bytes.error();
        return bytes.value_or("");
    }

    ScratchFolder scratch_;
    const fs::path& dir_ = scratch_.path();
    // Only the addresses of these two ints matter: readers are told apart by the view pointer, so
    // two distinct objects make two views.
    const int view_ = 0;
    const int other_view_ = 0;
    const DropReader reader_{&view_, "https://app.tavik.app"};
    const DropOffers::Clock::time_point now_ = DropOffers::Clock::now();
    // Offers made with later_ stay valid for every take at now_, since their expiry lies two
    // minutes ahead.
    const DropOffers::Clock::time_point later_ = now_ + std::chrono::minutes(2);
};

TEST_F(Offers, EachPieceIsHandedOutOnceInOrderAndOnlyToTheViewAndOriginOfTheDrop) {
    DropOffers offers;
    std::vector<DroppedFile> files = two_files();
    // Three pieces: two whole ones and the rest.
    const std::string large(2 * kDropPieceSize + 10, 'x');
    files.push_back(file("large.bin", large));
    // offer returns the token, and drop_base_uri turns it into the prefix to which "index/piece"
    // is appended.
    const std::string base = drop_base_uri(offers.offer(reader_, std::move(files), later_));
    ASSERT_TRUE(parse_drop_uri(base + "1/0"));

    // Each stranger differs from reader_ in just the view or just the origin, including an empty
    // origin and the literal "null".
    const DropReader strangers[] = {
        {&other_view_, "https://app.tavik.app"},
        {&view_, "https://acme.tavik.app"},
        {&view_, "null"},
        {&view_, ""},
    };
    for (const auto& stranger : strangers)
        EXPECT_FALSE(offers.take(base + "0/0", stranger, now_)) << stranger.origin;
    EXPECT_FALSE(offers.take(base + "3/0", reader_, now_));
    EXPECT_FALSE(offers.take(base + "2/1", reader_, now_)) << "out of order";

    auto second = offers.take(base + "1/0", reader_, now_);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(read(*second), "second");
    EXPECT_FALSE(offers.take(base + "1/0", reader_, now_)) << "a piece answers once";
    EXPECT_FALSE(offers.take(base + "1/1", reader_, now_)) << "past the end";

    std::string whole;
    // large is 2 * kDropPieceSize + 10 bytes, so pieces 0 and 1 hold kDropPieceSize each and piece
    // 2 holds the last 10; joined in order they give the file back.
    for (int piece = 0; piece < 3; ++piece) {
        auto taken = offers.take(base + "2/" + std::to_string(piece), reader_, now_);
        ASSERT_TRUE(taken) << piece << ": " << taken.error();
        whole += read(*taken);
    }
    EXPECT_EQ(whole, large);
    // The first file was never asked for: the page did not get it.
    EXPECT_EQ(offers.close(base.substr(std::string("tavik-drop://").size(), 32)),
              (std::map<std::size_t, std::string>{{0, ""}}));
    EXPECT_EQ(offers.held(), 0u);
}

TEST_F(Offers, AFileLostWhileReadIsToldAtTheCloseAndHandsOutNothingMore) {
    DropOffers offers;
    const std::string token = offers.offer(reader_, two_files(), later_);
    ASSERT_TRUE(offers.take(drop_base_uri(token) + "0/0", reader_, now_));
    ASSERT_TRUE(offers.take(drop_base_uri(token) + "1/0", reader_, now_));
    // Both files were handed out in full before file 1 is marked lost; only the lost file appears
    // in the map, with its reason.
    offers.lose(token, 1, "it was cut short while it was read");
    EXPECT_EQ(offers.close(token),
              (std::map<std::size_t, std::string>{{1, "it was cut short while it was read"}}));
    EXPECT_TRUE(offers.close(token).empty()) << "closed once";
}

TEST_F(Offers, ClosedAndExpiredOffersHandNothingOutAndCloseTheirFiles) {
    DropOffers offers;
    // Each two_files offer holds two descriptors, so three offers add six.
    const std::size_t before = open_descriptors();
    const std::string closed = offers.offer(reader_, two_files(), later_);
    const std::string expiring = offers.offer(reader_, two_files(), now_ + std::chrono::seconds(5));
    const std::string kept = offers.offer(reader_, two_files(), later_);
    EXPECT_EQ(offers.held(), 3u);
    EXPECT_EQ(open_descriptors(), before + 6);

    offers.close(closed);
    offers.close("unknown");
    EXPECT_FALSE(offers.take(drop_base_uri(closed) + "0/0", reader_, now_));
    // The expired offer is refused at exactly its expiry time. Once the closed and expired offers
    // are gone, their four descriptors are closed.
    EXPECT_FALSE(offers.take(drop_base_uri(expiring) + "0/0", reader_, now_ + std::chrono::seconds(5)));
    EXPECT_EQ(offers.held(), 1u);
    EXPECT_EQ(open_descriptors(), before + 2);
    {
        // The piece keeps a descriptor while it lives. The offer releases file 0's descriptor
        // because this was its last piece, so the count stays at two and falls to one when the
        // piece goes.
        auto piece = offers.take(drop_base_uri(kept) + "0/0", reader_, now_ + std::chrono::seconds(5));
        ASSERT_TRUE(piece);
        EXPECT_EQ(open_descriptors(), before + 2) << "the file's own closes with its last piece";
    }
    EXPECT_EQ(open_descriptors(), before + 1);
}

TEST_F(Offers, TokensAreFreshForEveryDrop) {
    DropOffers offers;
    std::set<std::string> tokens;
    // Offers with no files still get tokens; all 64 must differ and fit the address shape.
    for (int i = 0; i < 64; ++i)
        tokens.insert(offers.offer(reader_, {}, later_));
    EXPECT_EQ(tokens.size(), 64u);
    for (const auto& token : tokens)
        EXPECT_TRUE(parse_drop_uri(drop_base_uri(token) + "0/0")) << token;
}

}  // namespace
