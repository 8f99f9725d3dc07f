// Runs public URL conformance data (web-platform-tests shapes) against the
// URL library: the parsing cases of urltestdata.json and the UTF-8 cases of
// percent-encoding.json.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tavik::url::conformance {

struct Report {
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    std::vector<std::string> lines;  // one per failed or skipped case, with the reason
};

Report run_cases(const nlohmann::json& cases);

}  // namespace tavik::url::conformance
