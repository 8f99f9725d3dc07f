// The one local page the window may show: the built-in launch page, served
// from the embedded assets, and its retry variant.
#pragma once

#include "url/url.h"

namespace tavik::launch {

// The launch page URL. Parses a fixed text; a failure ends the process.
const url::Url& page_url();

// The launch page with the fragment "retry", where it shows its recovery view.
const url::Url& retry_url();

// True for exactly the launch page URL or its retry form, compared as text.
bool is_launch_page(const url::Url& url, const url::Url& launch_url);

}  // namespace tavik::launch
