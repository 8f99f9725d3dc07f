// Adding a document-start script to a web view.
#include "shell/channel/user_script.h"

namespace tavik::shell {

void add_document_start_script(WebKitUserContentManager* content, const char* source,
                               WebKitUserContentInjectedFrames frames) {
    WebKitUserScript* script =
        webkit_user_script_new(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);  // boxed type: the manager keeps its own reference
}

}  // namespace tavik::shell
