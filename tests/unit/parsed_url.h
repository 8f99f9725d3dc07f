// Parses a URL the test relies on; a failure fails the test instead of
// reading an empty result.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "url/url.h"

inline tavik::url::Url parsed_url(const std::string& text) {
    auto url = tavik::url::Url::parse(text);
    if (!url) {
        ADD_FAILURE() << "does not parse: " << text << " (" << url.error() << ")";
        return *tavik::url::Url::parse("about:blank");
    }
    return *url;
}
