// The URL rules every trust decision of the program's own code rests on.
// Pure and thread-safe; they read parsed components, never raw page text.
#pragma once

#include <string_view>

#include "url/url.h"

namespace tavik::config {

// https, exactly the workspace host, no port of its own. Credentials, path,
// query and fragment are the caller's business.
bool is_production_url(const url::Url& url);

// One DNS label directly under the product domain that is not reserved.
bool is_managed_workspace_host(std::string_view host);

// "/auth/land" with exactly one query pair t=<token> and no fragment.
bool is_workspace_handoff(const url::Url& url);

// 43 bytes of A-Z a-z 0-9 - _: the unpadded base64url form of 32 bytes.
bool is_token(std::string_view text);

}  // namespace tavik::config
