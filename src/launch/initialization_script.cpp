/*
 * Builds the document-start script. On the launch page it sets window.tavikWorkspaceUrl to the
 * hosted URL; elsewhere it defines a frozen window.__TAVIK_DESKTOP__ whose methods forward to
 * window.__TAVIK_IPC__.invoke. initialization_script fills the platform placeholder in the bridge
 * template and embeds both URLs through js_string_literal, so their text stays inside the quotes.
 */
#include "launch/initialization_script.h"

namespace tavik::launch {

// The invoke function is looked up on window at each call, so a page that
// replaces the command object breaks only its own calls, never the bridge.
const std::string_view bridge_template =
    "Object.defineProperty(window, '__TAVIK_DESKTOP__', {\n"
    "  value: Object.freeze({\n"
    "    platform: '__TAVIK_PLATFORM__',\n"
    "    windowAction: (action) => window.__TAVIK_IPC__.invoke('desktop_window_action', { action }),\n"
    "    notify: () => window.__TAVIK_IPC__.invoke('desktop_notification'),\n"
    "    signIn: (challenge, state) =>\n"
    "      window.__TAVIK_IPC__.invoke('desktop_sign_in', { challenge, state }),\n"
    "    cancelSignIn: () => window.__TAVIK_IPC__.invoke('desktop_cancel_sign_in'),\n"
    "  }),\n"
    "});\n";

// Only quote, backslash, newline, carriage return and tab are escaped; every other byte is copied
// as is. For example, a"b becomes "a\"b" with the outer quotes.
std::string js_string_literal(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

std::string initialization_script(const url::Url& launch_url, const url::Url& hosted_url) {
    constexpr std::string_view placeholder = "__TAVIK_PLATFORM__";
    std::string bridge(bridge_template);
    // The search resumes where the last match was replaced; "linux" holds no placeholder, so the
    // loop cannot find its own output.
    for (std::size_t at = bridge.find(placeholder); at != std::string::npos;
         at = bridge.find(placeholder, at)) {
        bridge.replace(at, placeholder.size(), "linux");
    }
    // The page's fragment is cut off before comparing, so the launch page and its #retry form both
    // take this branch. A launch_url that has a fragment never matches.
    std::string script = "if (location.href.split('#')[0] === ";
    script += js_string_literal(launch_url.href());
    script += ") { window.tavikWorkspaceUrl = ";
    script += js_string_literal(hosted_url.href());
    script += "; } else { ";
    script += bridge;
    script += " }";
    return script;
}

}  // namespace tavik::launch
