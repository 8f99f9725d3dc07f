/*
 * Checks the URL library against web-platform-tests style cases: an entry with "output" is a
 * percent-encoding case, and any other entry with "input" is a parsing case. Each check returns
 * its mismatches as text, empty when the case passes, and run_cases tallies the result and writes
 * a line for every failure or skip. Cases listed as known failures are still counted as failed,
 * only labelled differently, so they still make the run fail.
 */
#include "url_conformance.h"

#include <array>
#include <utility>

#include "url/form_urlencoded.h"
#include "url/url.h"

namespace tavik::url::conformance {

namespace {

// Cases that are consciously left failing, by input, with the reason. Keep empty.
const std::vector<std::pair<std::string, std::string>> kKnownFailures = {};

// Returns a pointer into the static list, so it stays valid for the whole run.
const std::string* known_failure(const std::string& input) {
    for (const auto& [known, reason] : kKnownFailures) {
        if (known == input) return &reason;
    }
    return nullptr;
}

// Values are written as JSON so quotes and control characters stay visible; a missing or null base
// is left out.
std::string describe(const nlohmann::json& test) {
    std::string text = "input " + test["input"].dump();
    if (test.contains("base") && !test["base"].is_null()) text += " base " + test["base"].dump();
    return text;
}

// Drops the leading '?' if there is one, then runs the query through the form-urlencoded parser
// and serializer, which is what the case's searchParams is compared with.
std::string search_params(const Url& url) {
    std::string_view search = url.search();
    if (!search.empty()) search.remove_prefix(1);
    return serialize_form_urlencoded(parse_form_urlencoded(search));
}

// Returns the mismatches of one parsing case, empty when it passes.
std::string check_url_case(const nlohmann::json& test) {
    const std::string input = test["input"].get<std::string>();
    const bool has_base = test.contains("base") && !test["base"].is_null();
    auto url = has_base ? Url::parse(input, test["base"].get<std::string>()) : Url::parse(input);
    // A case expecting failure passes only when parsing fails; a URL that parses is reported by
    // its href and no property is checked.
    if (test.value("failure", false)) {
        return url ? "expected failure, parsed as " + std::string(url->href()) : std::string();
    }
    if (!url) return "expected success, failed with \"" + url.error() + "\"";

    using Getter = std::string (*)(const Url&);
    // Only keys present in the case are compared, so cases listing a subset of properties still
    // run; captureless lambdas convert to Getter.
    static const std::array<std::pair<const char*, Getter>, 12> getters = {{
        {"href", [](const Url& u) { return std::string(u.href()); }},
        {"protocol", [](const Url& u) { return std::string(u.protocol()); }},
        {"username", [](const Url& u) { return std::string(u.username()); }},
        {"password", [](const Url& u) { return std::string(u.password()); }},
        {"host", [](const Url& u) { return std::string(u.host()); }},
        {"hostname", [](const Url& u) { return std::string(u.hostname()); }},
        {"port", [](const Url& u) { return std::string(u.port()); }},
        {"pathname", [](const Url& u) { return std::string(u.pathname()); }},
        {"search", [](const Url& u) { return std::string(u.search()); }},
        {"hash", [](const Url& u) { return std::string(u.hash()); }},
        {"origin", [](const Url& u) { return u.origin(); }},
        {"searchParams", search_params},
    }};
    std::string mismatches;
    for (const auto& [key, get] : getters) {
        if (!test.contains(key)) continue;
        std::string expected = test[key].get<std::string>();
        std::string actual = get(*url);
        if (actual != expected) {
            // Mismatches are joined with "; " and both sides are JSON-dumped, e.g. port "8080" !=
            // "".
            mismatches += std::string(mismatches.empty() ? "" : "; ") + key + " " +
                          nlohmann::json(actual).dump() + " != " + nlohmann::json(expected).dump();
        }
    }
    return mismatches;
}

// The query of "https://doc.example/?" + input, as `new URL` encodes it (UTF-8).
std::string check_percent_encoding_case(const nlohmann::json& test, Report& report) {
    const std::string input = test["input"].get<std::string>();
    std::string mismatches;
    // Each non-UTF-8 output is skipped and counted, yet the case is still judged by its UTF-8
    // output alone, so a case with none counts as passed too.
    for (const auto& [encoding, output] : test["output"].items()) {
        if (encoding != "utf-8") {
            // Legacy encodings apply only to URLs parsed inside documents of that
            // encoding, which is the web engine's business; this library is UTF-8 only.
            ++report.skipped;
            report.lines.push_back("SKIP " + describe(test) + " in " + encoding +
                                   ": document encodings other than UTF-8 are not supported");
            continue;
        }
        // The input is appended raw after '?', and the expected value includes that '?'.
        auto url = Url::parse("https://doc.example/?" + input);
        std::string expected = "?" + output.get<std::string>();
        if (!url) {
            mismatches += "failed with \"" + url.error() + "\"";
        } else if (url->search() != expected) {
            mismatches += "search " + nlohmann::json(std::string(url->search())).dump() +
                          " != " + nlohmann::json(expected).dump();
        }
    }
    return mismatches;
}

}  // namespace

Report run_cases(const nlohmann::json& cases) {
    Report report;
    for (const auto& test : cases) {
        // Bare strings in the data are comments; they are not counted at all.
        if (!test.is_object() || !test.contains("input")) continue;  // comments
        std::string mismatches =
            test.contains("output") ? check_percent_encoding_case(test, report) : check_url_case(test);
        const std::string input = test["input"].get<std::string>();
        if (mismatches.empty()) {
            ++report.passed;
        } else if (const std::string* reason = known_failure(input)) {
            ++report.failed;
            report.lines.push_back("KNOWN FAILURE " + describe(test) + ": " + *reason);
        } else {
            ++report.failed;
            report.lines.push_back("FAIL " + describe(test) + ": " + mismatches);
        }
    }
    return report;
}

}  // namespace tavik::url::conformance
