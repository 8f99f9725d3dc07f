// The launch page's opening view in numbers, as launch/launch.css lays it
// out: the native opening state draws from these, so that it sits exactly
// where the page will draw. A change to the stylesheet's look belongs here too
// (the opening-state end-to-end test compares the two on screen).
#pragma once

#include <cstdint>

namespace tavik::shell::opening_layout {

struct Colour {
    std::uint8_t red, green, blue;
};

struct Palette {
    Colour background;
    Colour text;
    Colour muted;
};

// :root and its prefers-color-scheme: dark block.
inline constexpr Palette kLight{{0xfa, 0xf9, 0xf7}, {0x20, 0x20, 0x29}, {0x5d, 0x5b, 0x65}};
inline constexpr Palette kDark{{0x15, 0x18, 0x1f}, {0xf6, 0xf4, 0xf2}, {0xb5, 0xb7, 0xc3}};
inline constexpr Colour kAccent{0xef, 0x9b, 0x39};

// font: 16px/1.5 on :root; every box below inherits the line height factor.
inline constexpr double kRootFontPx = 16.0;
inline constexpr double kLineHeight = 1.5;

// main: width min(23rem, 100vw - 3rem), centred in the viewport both ways.
inline constexpr double kMainMaxWidthPx = 23 * kRootFontPx;
inline constexpr double kMainSideMarginsPx = 3 * kRootFontPx;

// img: 52 x 52, border-radius 14px.
inline constexpr double kLogoPx = 52.0;
inline constexpr double kLogoRadiusPx = 14.0;

// h1: font-size 1.65rem, bold (the engine's default for h1), letter-spacing
// -0.035em, margin 14px 0 4px.
inline constexpr double kTitleFontPx = 1.65 * kRootFontPx;
inline constexpr double kTitleLetterSpacingPx = -0.035 * kTitleFontPx;
inline constexpr double kTitleMarginTopPx = 14.0;
inline constexpr double kTitleMarginBottomPx = 4.0;

// #status: min-height 3em, margin 0, colour --muted.
inline constexpr double kStatusMinHeightPx = 3 * kRootFontPx;

// .progress: 72 x 3, margin-top 10px, border-radius 999px (a pill), and the
// pulse animation's first keyframe (opacity 0.35, scaleX(0.65)).
inline constexpr double kBarWidthPx = 72.0;
inline constexpr double kBarHeightPx = 3.0;
inline constexpr double kBarMarginTopPx = 10.0;
inline constexpr double kBarStartOpacity = 0.35;
inline constexpr double kBarStartScaleX = 0.65;

inline constexpr const char* kTitleText = "Tavik";
inline constexpr const char* kOpeningText = "Opening your workspace\u2026";

}  // namespace tavik::shell::opening_layout
