// Whatever a frame posts to the command channel: no crash and no exception;
// a message that decodes to a call carries an object of arguments, and the
// call, sent again as the page side would send it, decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/channel/channel_message.h"

using tavik::shell::decode_channel_message;

namespace {
constexpr std::string_view kSecret = "fuzz-secret";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    auto call = decode_channel_message(message, kSecret);
    if (!call) return 0;
    if (!call->arguments.is_object()) std::abort();
    const nlohmann::json again{
        {"secret", kSecret}, {"href", call->page_url}, {"command", call->command}, {"args", call->arguments}};
    auto text = again.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    auto decoded = decode_channel_message(nlohmann::json(text).dump(), kSecret);
    if (!decoded || decoded->command != call->command || decoded->page_url != call->page_url ||
        decoded->arguments != call->arguments)
        std::abort();
    return 0;
}
