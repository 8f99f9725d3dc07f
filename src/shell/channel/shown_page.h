// What the shell knows of the document a web view shows. The permission gate
// and the caller tests judge a call by the document that made it: the
// committed one, never a provisional or redirect target, which the web view's
// own URI already reports while a navigation is pending.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "url/url.h"

namespace tavik::shell {

// Whether two URLs agree in everything a document cannot change about its own
// URL: scheme, user name, password, host and port. These are all that the
// gate and the caller tests read.
bool same_origin_and_credentials(const url::Url& a, const url::Url& b);

// The committed document's URL, followed through the web view's main-frame
// load events and same-document URI changes (pushState, fragments).
class CommittedUrl {
public:
    void load_started() { pending_ = true; }
    void load_committed(std::string_view uri) {
        pending_ = false;
        uri_ = uri;
    }
    void load_finished() { pending_ = false; }
    // The web view's URI changed. Taken only when no load is pending and the
    // new URI is one the shown document can move to by itself (pushState or a
    // fragment: the same scheme, credentials, host and port); anything else may
    // be a provisional or redirect target and is left for the commit to settle.
    void uri_changed(std::string_view uri);
    const std::string& uri() const { return uri_; }

private:
    std::string uri_;
    bool pending_ = false;
};

struct ShownPage {
    std::string label;              // the window's and the web view's label
    WebKitWebView* view = nullptr;  // null once the window is destroyed
    CommittedUrl committed;
};

// Keeps `page.committed` up to date for as long as the web view lives.
void follow_committed_url(WebKitWebView* view, std::shared_ptr<ShownPage> page);

}  // namespace tavik::shell
