#include "shell/drops/drop_offers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "scratch_folder.h"
#include "shell/base/gobject_ptr.h"
#include "shell/drops/dropped_file.h"
#include "shell/drops/file_range_stream.h"

using tavik::shell::drop_base_uri;
using tavik::shell::DropOffers;
using tavik::shell::DroppedFile;
using tavik::shell::DropReader;
using tavik::shell::parse_drop_uri;

namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST(DropUri, OnlyTheExactShapeIsAnAddress) {
    const std::string base = std::string("tavik-drop://") + kToken + "/";
    const std::pair<std::string, std::optional<std::size_t>> cases[] = {
        {base + "0", 0},
        {base + "17", 17},
        {base + "", std::nullopt},
        {base + "01", std::nullopt},
        {base + "-1", std::nullopt},
        {base + "1/", std::nullopt},
        {base + "1?x", std::nullopt},
        {base + "1#x", std::nullopt},
        {base + "99999999999999999999999", std::nullopt},
        {"tavik-drop://0123456789ABCDEF0123456789ABCDEF/0", std::nullopt},
        {"tavik-drop://0123456789abcdef0123456789abcde/0", std::nullopt},
        {"tavik-drop://0123456789abcdef0123456789abcdef0/0", std::nullopt},
        {"TAVIK-DROP://0123456789abcdef0123456789abcdef/0", std::nullopt},
        {"tavik://0123456789abcdef0123456789abcdef/0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [uri, index] : cases) {
        auto address = parse_drop_uri(uri);
        EXPECT_EQ(address.has_value(), index.has_value()) << uri;
        if (address && index) {
            EXPECT_EQ(address->token, kToken);
            EXPECT_EQ(address->index, *index);
        }
    }
}

class Offers : public testing::Test {
protected:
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

    ScratchFolder scratch_;
    const fs::path& dir_ = scratch_.path();
    const int view_ = 0;
    const int other_view_ = 0;
    const DropReader reader_{&view_, "https://app.tavik.app"};
    const DropOffers::Clock::time_point now_ = DropOffers::Clock::now();
    const DropOffers::Clock::time_point later_ = now_ + std::chrono::minutes(2);
};

TEST_F(Offers, EachFileIsHandedOverOnceAndOnlyToTheViewAndOriginOfTheDrop) {
    DropOffers offers;
    const std::string base = drop_base_uri(offers.offer(reader_, two_files(), later_));
    ASSERT_TRUE(parse_drop_uri(base + "1"));

    const DropReader strangers[] = {
        {&other_view_, "https://app.tavik.app"},
        {&view_, "https://acme.tavik.app"},
        {&view_, "null"},
        {&view_, ""},
    };
    for (const auto& stranger : strangers)
        EXPECT_FALSE(offers.take(base + "0", stranger, now_)) << stranger.origin;
    EXPECT_FALSE(offers.take(base + "2", reader_, now_));

    auto second = offers.take(base + "1", reader_, now_);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->name, "b.txt");
    EXPECT_FALSE(offers.take(base + "1", reader_, now_));
    ASSERT_TRUE(offers.take(base + "0", reader_, now_));
    EXPECT_EQ(offers.held(), 0u);  // every file read: the offer is gone
}

TEST_F(Offers, WithdrawnAndExpiredOffersHandNothingOverAndCloseTheirFiles) {
    DropOffers offers;
    const std::size_t before = open_descriptors();
    const std::string withdrawn = drop_base_uri(offers.offer(reader_, two_files(), later_));
    const std::string expiring =
        drop_base_uri(offers.offer(reader_, two_files(), now_ + std::chrono::seconds(5)));
    const std::string kept = drop_base_uri(offers.offer(reader_, two_files(), later_));
    EXPECT_EQ(offers.held(), 3u);
    EXPECT_EQ(open_descriptors(), before + 6);

    offers.withdraw(withdrawn.substr(std::string("tavik-drop://").size(), 32));
    offers.withdraw("unknown");
    EXPECT_FALSE(offers.take(withdrawn + "0", reader_, now_));
    EXPECT_FALSE(offers.take(expiring + "0", reader_, now_ + std::chrono::seconds(5)));
    EXPECT_EQ(offers.held(), 1u);
    EXPECT_EQ(open_descriptors(), before + 2);
    EXPECT_TRUE(offers.take(kept + "0", reader_, now_ + std::chrono::seconds(5)));
}

TEST_F(Offers, TokensAreFreshForEveryDrop) {
    DropOffers offers;
    std::set<std::string> tokens;
    for (int i = 0; i < 64; ++i)
        tokens.insert(offers.offer(reader_, {}, later_));
    EXPECT_EQ(tokens.size(), 64u);
    for (const auto& token : tokens)
        EXPECT_TRUE(parse_drop_uri(drop_base_uri(token) + "0")) << token;
}

// The stream the page reads ends at the size the drop announced, even when
// the file has grown since.
TEST_F(Offers, TheFileStreamEndsAtTheAnnouncedSize) {
    DroppedFile dropped = file("growing.log", "0123456789");
    std::ofstream(dir_ / "growing.log", std::ios::app) << "appended after the drop";
    auto stream = tavik::shell::GObjectPtr<GInputStream>::adopt(
        tavik::shell::file_range_stream_new(std::move(dropped.fd), dropped.size));
    char buffer[64];
    gsize got = 0;
    ASSERT_TRUE(g_input_stream_read_all(stream.get(), buffer, sizeof buffer, &got, nullptr, nullptr));
    EXPECT_EQ(std::string(buffer, got), "0123456789");
    EXPECT_TRUE(g_input_stream_close(stream.get(), nullptr, nullptr));
}

}  // namespace
