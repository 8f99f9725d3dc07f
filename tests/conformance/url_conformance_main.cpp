// url-conformance FILE.json: runs a file of the web-platform-tests URL data
// shapes and ends with "N passed, M failed"; exits 0 only when nothing failed.
#include <fstream>
#include <iostream>
#include <sstream>

#include "url_conformance.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: url-conformance FILE.json\n";
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
        std::cerr << "url-conformance: cannot read " << argv[1] << "\n";
        return 2;
    }
    std::stringstream text;
    text << file.rdbuf();
    nlohmann::json cases = nlohmann::json::parse(text.str(), nullptr, false);
    if (cases.is_discarded() || !cases.is_array()) {
        std::cerr << "url-conformance: " << argv[1] << " is not a JSON array of test cases\n";
        return 2;
    }
    auto report = tavik::url::conformance::run_cases(cases);
    for (const auto& line : report.lines)
        std::cout << line << "\n";
    std::cout << report.passed << " passed, " << report.failed << " failed";
    if (report.skipped > 0) std::cout << ", " << report.skipped << " skipped";
    std::cout << "\n";
    return report.failed == 0 ? 0 : 1;
}
