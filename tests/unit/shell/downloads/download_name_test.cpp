#include "shell/downloads/download_name.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <ios>
#include <ostream>
#include <string>

using tavik::shell::max_download_name_bytes;
using tavik::shell::numbered_download_name;
using tavik::shell::sanitize_download_name;

namespace {

struct NameCase {
    std::string suggested;
    std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << testing::PrintToString(c.suggested);
}

class SanitizeDownloadName : public testing::TestWithParam<NameCase> {};

TEST_P(SanitizeDownloadName, GivesOnePlainFileName) {
    EXPECT_EQ(sanitize_download_name(GetParam().suggested), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeDownloadName,
    testing::Values(NameCase{"report.csv", "report.csv"},  // kept as it is
                    NameCase{"Quarterly report (final).pdf", "Quarterly report (final).pdf"},
                    NameCase{"Übersicht – März.xlsx", "Übersicht – März.xlsx"},  // UTF-8 kept
                    NameCase{"../../.bashrc", "bashrc"},                         // no path, no hidden file
                    NameCase{"/etc/passwd", "passwd"},
                    NameCase{"..\\..\\windows\\win.ini", "win.ini"},  // either separator
                    NameCase{"dir/", "download"},                     // nothing after the last part
                    NameCase{".", "download"}, NameCase{"..", "download"}, NameCase{"", "download"},
                    NameCase{"   ", "download"},
                    NameCase{". . .profile", "profile"},        // dots and spaces in front
                    NameCase{"notes.txt   ", "notes.txt"},      // trailing spaces
                    NameCase{"a\nb\tc\rd.txt", "a_b_c_d.txt"},  // C0 controls
                    NameCase{std::string("nul\0byte.txt", 12), "nul_byte.txt"},
                    NameCase{"del\x7f.txt", "del_.txt"},
                    NameCase{"c1\xc2\x85.txt", "c1_.txt"},  // U+0085, a C1 control
                    NameCase{"invoice\xe2\x80\xae"
                             "fdp.exe",
                             "invoice_fdp.exe"},                         // U+202E reorders text
                    NameCase{"bad\xff\xfe.txt", "bad__.txt"},            // not UTF-8
                    NameCase{"over\xc0\xaflong.txt", "over__long.txt"},  // overlong "/"
                    NameCase{"half\xe2\x82", "half__"},                  // cut sequence
                    NameCase{"sur\xed\xa0\x80.txt", "sur___.txt"}));     // a UTF-16 surrogate

// Characters a person does not see, or sees as a plain space.
INSTANTIATE_TEST_SUITE_P(
    Invisible, SanitizeDownloadName,
    testing::Values(
        // Line and paragraph separators break the name's line like a newline.
        NameCase{"line\u2028break.txt", "line_break.txt"}, NameCase{"para\u2029graph.txt", "para_graph.txt"},
        // Format characters show nothing themselves: the name shows them.
        NameCase{"pay\u200Bpal.exe", "pay_pal.exe"},  // zero-width space
        NameCase{"soft\u00ADhyphen.txt", "soft_hyphen.txt"}, NameCase{"\uFEFFbom.txt", "_bom.txt"},
        NameCase{"word\u2060joiner\u2064.txt", "word_joiner_.txt"},
        NameCase{"mongolian\u180Eseparator", "mongolian_separator"},
        NameCase{"tag\U000E0041\U000E007F.txt", "tag__.txt"},  // invisible tag characters
        // Marks and reserved characters that show as nothing.
        NameCase{"cgj\u034F.txt", "cgj_.txt"}, NameCase{"vs\uFE0F\U000E0100.txt", "vs__.txt"},
        NameCase{"khmer\u17B4mongolian\u180B.txt", "khmer_mongolian_.txt"},
        NameCase{"reserved\uFFF0\U000E0FFF.txt", "reserved__.txt"},
        // Other spaces are plain spaces, and a run of them one space.
        NameCase{"no\u00A0break.txt", "no break.txt"},
        NameCase{"wide\u3000space\u2003em\u202Fnarrow.txt", "wide space em narrow.txt"},
        NameCase{"invoice.pdf" + std::string(60, ' ') + ".exe", "invoice.pdf .exe"},
        // Letters and symbols drawn as blank space are spaces too.
        NameCase{"invoice.pdf \u3164\u3164\u3164\uFFA0\u115F\u1160\u2800.exe", "invoice.pdf .exe"},
        NameCase{"\u3164report.csv\u2800", "report.csv"}, NameCase{"a \u00A0\u2009\u205F b.txt", "a b.txt"},
        NameCase{"\u00A0\u3000report.csv\u2002", "report.csv"},  // none in front or at the end
        NameCase{"\u00A0.bashrc", "bashrc"}));

std::string utf8(char32_t c) {
    gchar buffer[6];
    return std::string(buffer, static_cast<std::size_t>(g_unichar_to_utf8(static_cast<gunichar>(c), buffer)));
}

// Every code point of Unicode's Default_Ignorable_Code_Point (assigned or
// not, as DerivedCoreProperties.txt lists them) shows as nothing and becomes
// '_', save the Hangul fillers, drawn as blank space, which become a space.
TEST(SanitizeDownloadNameIgnorable, EveryDefaultIgnorableCodePointIsReplacedAndItsNeighboursKept) {
    const struct {
        char32_t first;
        char32_t last;
    } ignorable[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
        {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
        {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    const auto blank_letter = [](char32_t c) {
        return c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0;
    };
    for (const auto& range : ignorable) {
        for (char32_t c = range.first; c <= range.last; ++c) {
            EXPECT_EQ(sanitize_download_name("rep" + utf8(c) + "ort.pdf"),
                      blank_letter(c) ? "rep ort.pdf" : "rep_ort.pdf")
                << std::hex << "U+" << static_cast<unsigned>(c);
        }
    }

    // The code points around each range are kept, reserved ones outside the property too (U+FEFE,
    // U+FFEF, U+1BCA4, U+DFFFD): only the ignorable ones show as nothing.
    const char32_t kept[] = {0x00AC, 0x00AE,  0x034E,  0x0350,  0x061B,  0x061D,  0x115E,
                             0x1161, 0x17B3,  0x17B6,  0x180A,  0x1810,  0x2010,  0x2070,
                             0x3163, 0x3165,  0xFDFF,  0xFE10,  0xFF9F,  0xFFA1,  0xFEFE,
                             0xFFEF, 0x1BC9F, 0x1BCA4, 0x1D172, 0x1D17B, 0xDFFFD, 0xE1000};
    for (char32_t c : kept) {
        EXPECT_EQ(sanitize_download_name("rep" + utf8(c) + "ort.pdf"), "rep" + utf8(c) + "ort.pdf")
            << std::hex << "U+" << static_cast<unsigned>(c);
    }
    // Neighbours the rule takes for other reasons: spaces, a separator, a format character.
    EXPECT_EQ(sanitize_download_name("a\u200Ab\u205Fc\u202Fd\u2029e\uFFF9f"), "a b c d_e_f");
}

TEST(SanitizeDownloadNameLength, LongNamesAreCutOnACharacterBoundaryKeepingAShortExtension) {
    // "é" is two bytes: 150 of them cannot be cut at an odd byte count.
    std::string stem;
    for (int i = 0; i < 150; ++i)
        stem += "é";
    const std::string name = sanitize_download_name(stem + ".pdf");
    EXPECT_LE(name.size(), max_download_name_bytes);
    EXPECT_EQ(name, stem.substr(0, 196) + ".pdf");

    const std::string odd = sanitize_download_name("x" + stem);
    EXPECT_EQ(odd, "x" + stem.substr(0, 198));  // 199 bytes: the next "é" would not fit

    // A long "extension" is part of the name and is cut like it.
    const std::string dotted = sanitize_download_name(std::string(150, 'a') + "." + std::string(100, 'b'));
    EXPECT_EQ(dotted, std::string(150, 'a') + "." + std::string(49, 'b'));

    // Exactly at the limit: untouched.
    const std::string fits(max_download_name_bytes, 'z');
    EXPECT_EQ(sanitize_download_name(fits), fits);
}

struct NumberCase {
    std::string name;
    unsigned number;
    std::string expected;
};

void PrintTo(const NumberCase& c, std::ostream* out) {
    *out << testing::PrintToString(c.name) << " #" << c.number;
}

class NumberedDownloadName : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberedDownloadName, PutsTheNumberBeforeTheExtension) {
    EXPECT_EQ(numbered_download_name(GetParam().name, GetParam().number), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, NumberedDownloadName,
                         testing::Values(NumberCase{"report.csv", 0, "report.csv"},
                                         NumberCase{"report.csv", 1, "report (1).csv"},
                                         NumberCase{"report.csv", 12, "report (12).csv"},
                                         NumberCase{"archive.tar.gz", 2, "archive (2).tar.gz"},
                                         NumberCase{"notes", 3, "notes (3)"},
                                         NumberCase{"v1.2 final draft", 1, "v1.2 final draft (1)"},
                                         NumberCase{"trailing.", 1, "trailing. (1)"},
                                         NumberCase{"a.b.c.txt", 4, "a.b.c (4).txt"}));

}  // namespace
