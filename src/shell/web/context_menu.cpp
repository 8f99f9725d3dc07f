// The page's context menu, trimmed to what works in this window.
#include "shell/web/context_menu.h"

#include <optional>
#include <utility>

#include "shell/base/c_callback.h"
#include "shell/base/gobject_ptr.h"

namespace tavik::shell {

namespace {

// Keep shows the engine's item unchanged, remove drops it, and relabel builds a new item for the
// same action with a label of our own.
enum class Fate { keep, remove, relabel };

struct Decision {
    Fate fate;
    const char* label = nullptr;
};

// Removed when the target has no such address, the policy has no test, the address does not parse,
// or the test says the browser would not get it; only then is the entry relabelled.
Decision in_browser(const std::string& uri, const ContextMenuPolicy& policy, const char* label) {
    if (uri.empty() || !policy.opens_in_browser) return {Fate::remove};
    auto url = url::Url::parse(uri);
    if (!url || !policy.opens_in_browser(*url)) return {Fate::remove};
    return {Fate::relabel, label};
}

Decision decide(const ContextMenuEntry& entry, const ContextMenuTarget& target,
                const ContextMenuPolicy& policy) {
    // Any action not listed here stays as the engine offers it.
    switch (entry.action) {
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
            return in_browser(target.link_uri, policy, "Open Link in _Browser");
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
            return in_browser(target.image_uri, policy, "Open Image in _Browser");
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
            return in_browser(target.media_uri, policy, "Open Video in _Browser");
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
            return in_browser(target.media_uri, policy, "Open Audio in _Browser");
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
            return {Fate::remove};
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            return {policy.developer_tools ? Fate::keep : Fate::remove};
        default:
            return {Fate::keep};
    }
}

// Parallel vectors: index i in both is the engine's i-th item, which is what PlannedEntry::source
// refers to.
struct ItemsOf {
    std::vector<GObjectPtr<WebKitContextMenuItem>> items;
    std::vector<ContextMenuEntry> entries;
};

std::string text_or_empty(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// Reads the engine's items and the hit target, plans the trimmed menu, then rebuilds the menu from
// that plan; `data` is the policy that install_context_menu put on the heap.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer data) {
    bool nothing_left = false;
    guarded("context menu", [&] {
        const auto& policy = *static_cast<const ContextMenuPolicy*>(data);
        ItemsOf current;
        for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
            current.items.push_back(GObjectPtr<WebKitContextMenuItem>::retain(item));
            current.entries.push_back({webkit_context_menu_item_get_stock_action(item),
                                       webkit_context_menu_item_is_separator(item) != 0});
        }
        ContextMenuTarget target{text_or_empty(webkit_hit_test_result_get_link_uri(hit)),
                                 text_or_empty(webkit_hit_test_result_get_image_uri(hit)),
                                 text_or_empty(webkit_hit_test_result_get_media_uri(hit))};
        auto plan = plan_context_menu(current.entries, target, policy);
        // The engine's items stay alive through `current` while the menu is rebuilt.
        webkit_context_menu_remove_all(menu);
        for (const PlannedEntry& entry : plan) {
            if (entry.label != nullptr) {
                // A relabelled entry is a fresh item for the same stock action, not the engine's
                // item with its label changed.
                webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action_with_label(
                                                     current.entries[entry.source].action, entry.label));
            } else {
                webkit_context_menu_append(menu, current.items[entry.source].get());
            }
        }
        nothing_left = plan.empty();
    });
    // TRUE keeps the engine from showing a menu: an empty one would be a blank box.
    return nothing_left;
}

}  // namespace

// Only the last separator of a run is remembered, and it is written just before the next kept
// entry: with [separator, A, separator, separator, B] and both kept, the plan is {1}, {3}, {4}; if
// B is removed, the plan is just {1}.
std::vector<PlannedEntry> plan_context_menu(const std::vector<ContextMenuEntry>& entries,
                                            const ContextMenuTarget& target,
                                            const ContextMenuPolicy& policy) {
    std::vector<PlannedEntry> plan;
    // A separator is written only once an entry follows it, and never first.
    std::optional<std::size_t> separator;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].separator) {
            // A separator before any kept entry is dropped, so the menu never starts with one.
            if (!plan.empty()) separator = i;
            continue;
        }
        Decision decision = decide(entries[i], target, policy);
        if (decision.fate == Fate::remove) continue;
        // Writing the separator also clears it, so it goes out once even when more entries follow.
        if (separator) plan.push_back({*std::exchange(separator, std::nullopt)});
        plan.push_back({i, decision.fate == Fate::relabel ? decision.label : nullptr});
    }
    return plan;
}

bool developer_tools_enabled(const config::WindowRecord& record) {
#ifdef NDEBUG
    constexpr bool build_default = false;
#else
    constexpr bool build_default = true;
#endif
    // An unset devtools field falls back to the build: off when NDEBUG is defined, on otherwise.
    return record.devtools.value_or(build_default);
}

void install_context_menu(WebKitWebView* view, ContextMenuPolicy policy) {
    // The policy moves to the heap for the life of the connection, and the closure's destroy
    // notify deletes it when the handler goes.
    g_signal_connect_data(
        view, "context-menu", G_CALLBACK(on_context_menu), new ContextMenuPolicy(std::move(policy)),
        [](gpointer data, GClosure*) { delete static_cast<ContextMenuPolicy*>(data); }, GConnectFlags{});
}

}  // namespace tavik::shell
