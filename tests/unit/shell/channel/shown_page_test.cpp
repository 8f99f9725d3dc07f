#include "shell/channel/shown_page.h"

#include <gtest/gtest.h>

using tavik::shell::CommittedUrl;

// The web view reports a navigation's target, and each redirect, as its URI
// before the new document commits; the committed URL must not follow it.
TEST(CommittedUrl, FollowsCommitsAndSameDocumentMovesOnly) {
    CommittedUrl url;
    url.load_started();
    url.uri_changed("tavik://localhost/launch.html");
    EXPECT_EQ(url.uri(), "");
    url.load_committed("tavik://localhost/launch.html");
    EXPECT_EQ(url.uri(), "tavik://localhost/launch.html");

    url.load_finished();
    url.load_started();
    url.uri_changed("https://acme.tavik.app/next");
    url.uri_changed("https://app.tavik.app/");  // redirected
    EXPECT_EQ(url.uri(), "tavik://localhost/launch.html");
    url.load_committed("https://app.tavik.app/");
    url.load_finished();
    EXPECT_EQ(url.uri(), "https://app.tavik.app/");

    // pushState and fragments move the shown document within its origin.
    url.uri_changed("https://app.tavik.app/inbox?x=1");
    url.uri_changed("https://app.tavik.app/inbox?x=1#top");
    EXPECT_EQ(url.uri(), "https://app.tavik.app/inbox?x=1#top");
}

TEST(CommittedUrl, UriChangesThatNoDocumentCanMakeItselfAreIgnored) {
    CommittedUrl url;
    url.load_committed("https://acme.tavik.app/");
    url.load_finished();
    // Whatever order the engine reports a new navigation in, its target never
    // becomes the committed URL before the commit.
    for (const char* target :
         {"https://app.tavik.app/", "http://acme.tavik.app/", "https://acme.tavik.app:8443/",
          "https://u@acme.tavik.app/", "https://:p@acme.tavik.app/", "not a url"}) {
        url.uri_changed(target);
        EXPECT_EQ(url.uri(), "https://acme.tavik.app/") << target;
    }
    // While a load is pending even a same-origin change waits for the commit.
    url.load_started();
    url.uri_changed("https://acme.tavik.app/redirected");
    EXPECT_EQ(url.uri(), "https://acme.tavik.app/");
    // A load that ends without committing (failed, refused) leaves the shown document.
    url.load_finished();
    url.uri_changed("https://acme.tavik.app/");
    EXPECT_EQ(url.uri(), "https://acme.tavik.app/");
}
