// Decoding one message posted to the command channel. Any frame of any page
// can post anything, so this is a pure function that never throws: every
// message becomes either a call to put before the gate or a refusal.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavik::shell {

struct ChannelCall {
    std::string command;
    nlohmann::json arguments;  // always an object
    std::string page_url;      // location.href of the calling document, as the page side read it
};

// Why a message is not a call: the command name when one could be read, for
// the gate's refusal text.
struct ChannelRefusal {
    std::string command;
};

// `message_json` is the JSON text of the posted value. The page side posts the
// call as one JSON text (a string), so a string is decoded once more. The call
// must carry `secret`; unpaired UTF-16 surrogates in any string become U+FFFD,
// as the web platform does when it turns such strings into text.
std::expected<ChannelCall, ChannelRefusal> decode_channel_message(std::string_view message_json,
                                                                  std::string_view secret);

// JSON text with every \u escape of an unpaired surrogate replaced by \ufffd.
std::string replace_lone_surrogate_escapes(std::string_view json);

}  // namespace tavik::shell
