// Adds a script that the engine runs at the start of every document.
#pragma once

#include <webkit2/webkit2.h>

namespace tavik::shell {

void add_document_start_script(WebKitUserContentManager* content, const char* source,
                               WebKitUserContentInjectedFrames frames);

}  // namespace tavik::shell
