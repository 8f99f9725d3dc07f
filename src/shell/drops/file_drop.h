// Files dropped on a web view from another program (a file manager, a
// desktop) reach its page as File objects, as in a browser.
//
// The web engine withholds dropped files from pages on this platform, so the
// shell takes every drag from outside the process that carries local files
// (file: URIs in text/uri-list) away from the engine: the engine never sees
// it, and so never navigates to a file: URI. While the pointer moves, the
// page gets dragenter, dragover and dragleave; at the drop the shell opens
// the files (dropped_file.h has the rules), offers them on the drop scheme
// and has the page script read them and fire the drop there. Each item left
// out gets one line on standard error; the drag source is told the drop
// succeeded only when the page took every item, whole. Drags that
// start in the page, and drags of anything but local files, stay the
// engine's. A drag out of web content (one that also carries a web page's
// markup or URL, as browsers add) is never taken for files: a web page can
// put any file: URI into a drag.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "shell/channel/shown_page.h"
#include "url/url.h"

namespace tavik::shell {

// Whether the committed document at this URL may receive dropped files.
using FileDropRule = std::function<bool(const url::Url&)>;

// Main thread, before the view loads anything. A page the rule refuses gets
// nothing: the drop is taken from the engine and refused.
void accept_file_drops(WebKitWebView* view, std::shared_ptr<ShownPage> page, FileDropRule may_receive);

}  // namespace tavik::shell
