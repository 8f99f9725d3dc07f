/*
 * Tests the restart-in-place record. format_restart_marker writes a RestartMarker and its owner's
 * ProcessIdentity as text that parse_restart_marker reads back exactly, while any other text
 * parses to nothing. make_restart_record puts such text into a sealed memory file that stays open
 * across exec. take_restart_record in the new image returns that text once, closes the file and
 * also closes the lookalikes it refuses. lost_starts_after counts restarts that follow each other
 * quickly.
 */
#include "shell/engine/restart_in_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using tavik::shell::EngineProcess;
using tavik::shell::format_restart_marker;
using tavik::shell::lost_starts_after;
using tavik::shell::make_restart_record;
using tavik::shell::parse_restart_marker;
using tavik::shell::ProcessIdentity;
using tavik::shell::RestartMarker;
using tavik::shell::take_restart_record;

namespace {

constexpr ProcessIdentity kOwner{4242, 987654321};

// A well-formed marker; AnythingElseIsNoMarker removes or alters its lines one at a time.
const std::string kValid =
    format_restart_marker({true, 1, 0, EngineProcess::web, ":1.42", {"report.csv"}}, kOwner);

// F_GETFD fails only for a descriptor that is not open.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// A memory file under `name` holding `text`, sealed with `seals`.
int memory_file(const char* name, const std::string& text, unsigned seals) {
    // Sealing must be allowed when the file is created; -1 means creating it, writing all of the
    // text or adding the seals failed.
    const int fd = memfd_create(name, MFD_ALLOW_SEALING | MFD_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
    if (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
    return fd;
}

// With all four seals the file can no longer be written, resized or given other seals.
constexpr unsigned kAllSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

}  // namespace

TEST(RestartMarker, WhatOneImageWritesTheNextReadsBack) {
    const std::vector<RestartMarker> markers = {
        {true, 0, 0, EngineProcess::unknown, "", {}},
        {false, 0, 0, EngineProcess::unknown, ":1.42", {}},
        {true,
         3,
         1,
         EngineProcess::network,
         ":1.7",
         {"report.csv", "two words.pdf", "r\u00e9sum\u00e9 \u2014 2024.txt"}},
        {false, UINT_MAX, UINT_MAX, EngineProcess::web, "", {"a"}},
    };
    // The round trip covers an empty and a non-ASCII download name, a set and an empty bus name,
    // and the counter extremes 0 and UINT_MAX.
    for (const RestartMarker& marker : markers) {
        const std::string text = format_restart_marker(marker, kOwner);
        const auto parsed = parse_restart_marker(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->marker, marker) << text;
        EXPECT_EQ(parsed->owner, kOwner) << text;
    }
}

TEST(RestartMarker, AnythingElseIsNoMarker) {
    // Removes the first occurrence of `line` from a copy of `from`; it is only called with lines
    // that kValid contains.
    auto with = [](std::string from, const std::string& line) {
        return from.replace(from.find(line), line.size(), "");
    };
    // Each text is a valid marker with one flaw: a missing heading or field, a repeated or unknown
    // field, an empty or tab-holding download, a blank line, a negative or too large counter, an
    // unknown value, or a bus name without the leading colon.
    const std::vector<std::string> texts = {
        "",
        "sandbox=on lost=1 bus=",              // what the environment variable once held
        kValid.substr(kValid.find('\n') + 1),  // no heading
        kValid.substr(0, kValid.size() - 1),   // cut short
        with(kValid, "lost=1\n"),
        with(kValid, "owner=4242:987654321\n"),
        with(kValid, "sandbox-failures=0\n"),
        kValid + "lost=2\n",
        kValid + "extra=1\n",
        kValid + "download=\n",
        kValid + "download=tab\there\n",
        kValid + "\n",
        with(kValid, "lost=1\n") + "lost=-1\n",
        with(kValid, "lost=1\n") + "lost=99999999999\n",
        with(kValid, "sandbox=on\n") + "sandbox=yes\n",
        with(kValid, "ended=web\n") + "ended=gpu\n",
        with(kValid, "owner=4242:987654321\n") + "owner=4242\n",
        with(kValid, "bus=:1.42\n") + "bus=app.tavik.desktop\n",  // a well-known name is nobody's image
    };
    for (const std::string& text : texts) {
        EXPECT_FALSE(parse_restart_marker(text)) << text;
    }
}

TEST(RestartMarker, QuickRestartsCountUpAndALongRunStartsAfresh) {
    // A restart within seconds adds one to the count. After a ten-minute run, or when the count is
    // already UINT_MAX, the count starts again at 1.
    EXPECT_EQ(lost_starts_after(0, 2s), 1U);
    EXPECT_EQ(lost_starts_after(4, 2s), 5U);
    EXPECT_EQ(lost_starts_after(4, 10min), 1U) << "a copy that ran a while starts the count again";
    EXPECT_EQ(lost_starts_after(UINT_MAX, 2s), 1U);
}

// The record crosses the exec as a descriptor the client made: sealed, under
// its own name, and gone from the new image once read.
TEST(RestartRecord, OnlyOneSealedRecordOfOursIsTakenAndEveryLookalikeIsClosed) {
    // The record is made as the old image would make it, then taken as the new image would take
    // it.
    const int made = make_restart_record(kValid);
    ASSERT_GE(made, 0);
    EXPECT_EQ(fcntl(made, F_GETFD) & FD_CLOEXEC, 0) << "it must survive the exec";
    EXPECT_EQ(take_restart_record(), kValid);
    EXPECT_FALSE(is_open(made));
    EXPECT_FALSE(take_restart_record()) << "read once";

    struct Case {
        const char* what;
        const char* name;
        unsigned seals;
        bool closed;
    };
    // Memory files with the record's name that lack a seal are refused and closed; one under
    // another name is refused but left open.
    const Case lookalikes[] = {
        {"not sealed", "tavik-restart-in-place", 0, true},
        {"still writable", "tavik-restart-in-place", F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW, true},
        {"another name", "tavik-restart", kAllSeals, false},
    };
    for (const Case& c : lookalikes) {
        const int fd = memory_file(c.name, kValid, c.seals);
        ASSERT_GE(fd, 0) << c.what;
        EXPECT_FALSE(take_restart_record()) << c.what;
        EXPECT_EQ(is_open(fd), !c.closed) << c.what;
        if (is_open(fd)) close(fd);
    }

    // Two that look right: one of them is not the replaced image's, so neither counts.
    const int first = make_restart_record(kValid);
    const int second = memory_file("tavik-restart-in-place", kValid, kAllSeals);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_FALSE(take_restart_record());
    EXPECT_FALSE(is_open(first));
    EXPECT_FALSE(is_open(second));
}
