// The launch page's opening view drawn natively until the page paints.
#include "shell/web/opening_state.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "config/default_icon.h"
#include "shell/base/gobject_ptr.h"
#include "shell/web/opening_layout.h"

namespace tavik::shell {

namespace layout = opening_layout;

namespace {

constexpr const char* kStateKey = "tavik-opening-state";
constexpr const char* kFirstFrameKey = "tavik-first-frame";
// Long enough for a start on a busy machine, short enough that the page's
// recovery view (after twelve seconds) is never covered.
constexpr guint kHandOverLimitMs = 5000;
// A window that is never drawn (no window manager maps it, say) must not hold
// up the start for long.
constexpr guint kFirstFrameLimitMs = 500;

struct CairoSurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;

struct PangoDescriptionDeleter {
    void operator()(PangoFontDescription* description) const { pango_font_description_free(description); }
};
using DescriptionPtr = std::unique_ptr<PangoFontDescription, PangoDescriptionDeleter>;

// The weight of each source pixel along one axis for destination pixel `at`
// of a box filter from `from` pixels down to `to`: what the pixel covers.
std::vector<std::pair<int, double>> box_weights(int at, int from, int to) {
    const double ratio = static_cast<double>(from) / to;
    const double start = at * ratio;
    const double end = start + ratio;
    std::vector<std::pair<int, double>> weights;
    for (int source = static_cast<int>(start); source < from && source < end; ++source) {
        const double cover = std::min<double>(source + 1, end) - std::max<double>(source, start);
        if (cover > 0) weights.emplace_back(source, cover / ratio);
    }
    return weights;
}

// The logo at `size` device pixels, averaged from the built-in icon in
// premultiplied colour (as the engine scales images down), ready for cairo.
SurfacePtr logo_surface(int size) {
    const config::RgbaIcon icon = config::default_icon();
    const int width = static_cast<int>(icon.width);
    const int height = static_cast<int>(icon.height);
    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
    if (width <= 0 || height <= 0 || icon.rgba.size() < static_cast<std::size_t>(width) * height * 4) {
        return surface;
    }
    // Rows first: each source row shrunk to `size` premultiplied pixels.
    std::vector<double> rows(static_cast<std::size_t>(height) * size * 4, 0.0);
    for (int x = 0; x < size; ++x) {
        const auto weights = box_weights(x, width, size);
        for (int y = 0; y < height; ++y) {
            double* out = &rows[(static_cast<std::size_t>(y) * size + x) * 4];
            for (const auto& [source, weight] : weights) {
                const std::uint8_t* p = &icon.rgba[(static_cast<std::size_t>(y) * width + source) * 4];
                const double alpha = p[3] / 255.0;
                out[0] += weight * p[0] * alpha;
                out[1] += weight * p[1] * alpha;
                out[2] += weight * p[2] * alpha;
                out[3] += weight * p[3];
            }
        }
    }
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < size; ++y) {
        const auto weights = box_weights(y, height, size);
        auto* line = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < size; ++x) {
            double sum[4] = {0, 0, 0, 0};
            for (const auto& [source, weight] : weights) {
                const double* in = &rows[(static_cast<std::size_t>(source) * size + x) * 4];
                for (int c = 0; c < 4; ++c)
                    sum[c] += weight * in[c];
            }
            auto channel = [](double value) {
                return static_cast<std::uint32_t>(std::clamp(value, 0.0, 255.0) + 0.5);
            };
            line[x] = channel(sum[3]) << 24 | channel(sum[0]) << 16 | channel(sum[1]) << 8 | channel(sum[2]);
        }
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

// The logo and the fonts, made ready on a thread of their own while GTK sets
// up the window: the first frame then costs a few milliseconds, not dozens.
std::future<SurfacePtr>& prepared_logo() {
    static std::future<SurfacePtr> logo;
    return logo;
}

// Loads the fonts the opening state draws with through a font map of this
// thread's own: what is slow the first time (the font configuration, the font
// files) is shared by the process, so the main thread finds it ready.
void warm_fonts() {
    auto map = GObjectPtr<PangoFontMap>::adopt(pango_cairo_font_map_new());
    auto context = GObjectPtr<PangoContext>::adopt(pango_font_map_create_context(map.get()));
    auto text = GObjectPtr<PangoLayout>::adopt(pango_layout_new(context.get()));
    pango_layout_set_text(text.get(), layout::kOpeningText, -1);
    for (PangoWeight weight : {PANGO_WEIGHT_BOLD, PANGO_WEIGHT_NORMAL}) {
        DescriptionPtr font(pango_font_description_from_string("sans-serif"));
        pango_font_description_set_weight(font.get(), weight);
        pango_font_description_set_absolute_size(font.get(), layout::kRootFontPx * PANGO_SCALE);
        pango_layout_set_font_description(text.get(), font.get());
        PangoRectangle ink{};
        pango_layout_get_extents(text.get(), &ink, nullptr);
    }
}

// Rounded to the nearest whole number, halves up, with no call into libm:
// the client links no library for this alone.
double whole(double value) {
    return std::floor(value + 0.5);
}

void set_colour(cairo_t* cr, layout::Colour c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, alpha);
}

void rounded_rectangle(cairo_t* cr, double x, double y, double width, double height, double radius) {
    radius = std::min({radius, width / 2, height / 2});
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + width - radius, y + radius, radius, -G_PI / 2, 0);
    cairo_arc(cr, x + width - radius, y + height - radius, radius, 0, G_PI / 2);
    cairo_arc(cr, x + radius, y + height - radius, radius, G_PI / 2, G_PI);
    cairo_arc(cr, x + radius, y + radius, radius, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
}

struct OpeningState {
    bool dark = false;
    std::string family;
    SurfacePtr logo;
    int logo_scale = 0;
};

// One line of text centred on `centre_x` in a line box starting at `top`, as
// the engine sets it: the box's extra height split in whole pixels above and
// below the font's rounded ascent and descent, the baseline on a whole pixel.
void draw_line(cairo_t* cr, PangoContext* context, const char* text, const PangoFontDescription* font,
               double letter_spacing, double centre_x, double top, double line_height,
               layout::Colour colour) {
    auto text_layout = GObjectPtr<PangoLayout>::adopt(pango_layout_new(context));
    pango_layout_set_text(text_layout.get(), text, -1);
    pango_layout_set_font_description(text_layout.get(), font);
    if (letter_spacing != 0) {
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes,
                               pango_attr_letter_spacing_new(static_cast<int>(letter_spacing * PANGO_SCALE)));
        pango_layout_set_attributes(text_layout.get(), attributes);
        pango_attr_list_unref(attributes);
    }
    PangoFontMetrics* metrics = pango_context_get_metrics(context, font, nullptr);
    const double ascent = whole(pango_font_metrics_get_ascent(metrics) / double(PANGO_SCALE));
    const double descent = whole(pango_font_metrics_get_descent(metrics) / double(PANGO_SCALE));
    pango_font_metrics_unref(metrics);
    const double baseline = whole(top + std::floor((line_height - (ascent + descent)) / 2) + ascent);

    PangoRectangle logical{};
    pango_layout_get_extents(text_layout.get(), nullptr, &logical);
    const double width = logical.width / double(PANGO_SCALE);
    const double x = centre_x - width / 2;
    const double y = baseline - pango_layout_get_baseline(text_layout.get()) / double(PANGO_SCALE);
    set_colour(cr, colour);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, text_layout.get());
}

gboolean draw_opening(GtkWidget* widget, cairo_t* cr, gpointer) {
    auto* state = static_cast<OpeningState*>(g_object_get_data(G_OBJECT(widget), kStateKey));
    if (state == nullptr) return FALSE;
    const layout::Palette& palette = state->dark ? layout::kDark : layout::kLight;
    const double width = gtk_widget_get_allocated_width(widget);
    const double height = gtk_widget_get_allocated_height(widget);
    set_colour(cr, palette.background);
    cairo_paint(cr);

    // The page's column, top to bottom, centred as a whole in the viewport.
    const double title_line = layout::kTitleFontPx * layout::kLineHeight;
    const double status_line = layout::kRootFontPx * layout::kLineHeight;
    const double status_height = std::max(layout::kStatusMinHeightPx, status_line);
    const double column = layout::kLogoPx + layout::kTitleMarginTopPx + title_line +
                          layout::kTitleMarginBottomPx + status_height + layout::kBarMarginTopPx +
                          layout::kBarHeightPx;
    const double top = std::max(0.0, (height - column) / 2);
    const double centre_x = width / 2;

    // Images land on whole pixels.
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    if (!state->logo && scale == 1 && prepared_logo().valid()) {
        state->logo = prepared_logo().get();
        state->logo_scale = 1;
    }
    if (!state->logo || state->logo_scale != scale) {
        state->logo = logo_surface(static_cast<int>(layout::kLogoPx) * scale);
        cairo_surface_set_device_scale(state->logo.get(), scale, scale);
        state->logo_scale = scale;
    }
    const double logo_x = whole(centre_x - layout::kLogoPx / 2);
    const double logo_y = whole(top);
    cairo_save(cr);
    rounded_rectangle(cr, logo_x, logo_y, layout::kLogoPx, layout::kLogoPx, layout::kLogoRadiusPx);
    cairo_clip(cr);
    cairo_set_source_surface(cr, state->logo.get(), logo_x, logo_y);
    cairo_paint(cr);
    cairo_restore(cr);

    // Text as the engine sets it: unhinted advances, unrounded positions.
    auto context = GObjectPtr<PangoContext>::adopt(gtk_widget_create_pango_context(widget));
    const cairo_font_options_t* base = pango_cairo_context_get_font_options(context.get());
    cairo_font_options_t* options =
        base != nullptr ? cairo_font_options_copy(base) : cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context.get(), options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context.get(), FALSE);

    DescriptionPtr font(pango_font_description_new());
    pango_font_description_set_family(font.get(), state->family.c_str());
    pango_font_description_set_weight(font.get(), PANGO_WEIGHT_BOLD);
    pango_font_description_set_absolute_size(font.get(), layout::kTitleFontPx * PANGO_SCALE);
    const double title_top = top + layout::kLogoPx + layout::kTitleMarginTopPx;
    draw_line(cr, context.get(), layout::kTitleText, font.get(), layout::kTitleLetterSpacingPx, centre_x,
              title_top, title_line, palette.text);

    pango_font_description_set_weight(font.get(), PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(font.get(), layout::kRootFontPx * PANGO_SCALE);
    const double status_top = title_top + title_line + layout::kTitleMarginBottomPx;
    draw_line(cr, context.get(), layout::kOpeningText, font.get(), 0, centre_x, status_top, status_line,
              palette.muted);

    // The bar as the pulse animation starts (narrowed about its centre, faint),
    // its box on whole pixels as the engine snaps it.
    const double bar_top = whole(status_top + status_height + layout::kBarMarginTopPx);
    cairo_save(cr);
    cairo_translate(cr, centre_x, bar_top);
    cairo_scale(cr, layout::kBarStartScaleX, 1);
    rounded_rectangle(cr, -layout::kBarWidthPx / 2, 0, layout::kBarWidthPx, layout::kBarHeightPx,
                      layout::kBarHeightPx / 2);
    cairo_restore(cr);
    set_colour(cr, layout::kAccent, layout::kBarStartOpacity);
    cairo_fill(cr);
    return TRUE;
}

bool ends_with(const char* text, std::string_view suffix) {
    return text != nullptr && std::string_view(text).ends_with(suffix);
}

// ---------------------------------------------------------------------------
// The hand-over

// Tells once the page's stylesheet and images are in and one frame with them
// has been rendered (the callback of the frame after it runs), by loading an
// image from `signal`: the web view reports the request without a script
// message, which would start a JavaScript engine in this process just for it.
// The image is in no document and its load fails; the page sees neither.
std::string hand_over_script(std::string_view page_url, std::string_view signal) {
    std::string script = R"JS((() => {
  const here = location.href.split("#")[0];
  if (here !== "@PAGE@") return;
  const ready = () => document.readyState !== "loading" && document.styleSheets.length > 0 &&
    Array.prototype.every.call(document.images, (image) => image.complete);
  const tick = () => {
    if (ready()) requestAnimationFrame(() => { new Image().src = "@SIGNAL@"; });
    else requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
})();
)JS";
    script.replace(script.find("@PAGE@"), 6, page_url);
    script.replace(script.find("@SIGNAL@"), 8, signal);
    return script;
}

struct HandOver {
    GtkWidget* area = nullptr;
    GObjectPtr<WebKitUserContentManager> content;
    WebKitUserScript* script = nullptr;
    guint limit = 0;

    std::string page;
    std::string signal;

    // Leaves nothing behind in the content manager or the main loop.
    void detach() {
        if (limit != 0) g_source_remove(std::exchange(limit, 0));
        if (content) {
            if (script != nullptr) webkit_user_content_manager_remove_script(content.get(), script);
            content = {};
        }
        if (script != nullptr) webkit_user_script_unref(std::exchange(script, nullptr));
    }
    ~HandOver() { detach(); }
};

constexpr const char* kHandOverKey = "tavik-hand-over";

void hand_over(GtkWidget* area) {
    if (auto* state = static_cast<HandOver*>(g_object_get_data(G_OBJECT(area), kHandOverKey)))
        state->detach();
    gtk_widget_destroy(area);
}

HandOver* hand_over_state(gpointer area) {
    return static_cast<HandOver*>(g_object_get_data(G_OBJECT(area), kHandOverKey));
}

void on_resource_load_started(WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request, gpointer area) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (HandOver* state = hand_over_state(area); state != nullptr && uri != nullptr && state->signal == uri)
        hand_over(GTK_WIDGET(area));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer area) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    std::string_view shown = uri != nullptr ? uri : "";
    shown = shown.substr(0, shown.find('#'));
    if (HandOver* state = hand_over_state(area); state == nullptr || shown != state->page)
        hand_over(GTK_WIDGET(area));
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer area) {
    hand_over(GTK_WIDGET(area));
}

// Whatever the URL, the script gets it only as a plain string literal.
bool plain_literal(std::string_view text) {
    return std::ranges::none_of(text, [](char c) { return c == '"' || c == '\\' || c < 0x20; });
}

}  // namespace

void prepare_opening_state() {
    if (prepared_logo().valid()) return;
    prepared_logo() = std::async(std::launch::async, [] {
        warm_fonts();
        SurfacePtr logo = logo_surface(static_cast<int>(layout::kLogoPx));
        cairo_surface_set_device_scale(logo.get(), 1, 1);
        return logo;
    });
}

bool engine_prefers_dark(GtkSettings* settings) {
    if (settings != nullptr) {
        gboolean prefer_dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
        if (prefer_dark) return true;
        char* theme = nullptr;
        g_object_get(settings, "gtk-theme-name", &theme, nullptr);
        GFreePtr<char> owned(theme);
        if (ends_with(theme, "-dark")) return true;
    }
    return ends_with(g_getenv("GTK_THEME"), ":dark");
}

std::string system_ui_family(GtkSettings* settings) {
    std::string family = "sans-serif";
    if (settings == nullptr) return family;
    char* name = nullptr;
    g_object_get(settings, "gtk-font-name", &name, nullptr);
    GFreePtr<char> owned(name);
    if (name == nullptr) return family;
    DescriptionPtr description(pango_font_description_from_string(name));
    if (const char* from_settings = pango_font_description_get_family(description.get());
        from_settings != nullptr && *from_settings != '\0') {
        family = from_settings;
    }
    return family;
}

GtkOverlay* add_opening_state(GtkWindow* window) {
    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* area = gtk_drawing_area_new();
    auto* state = new OpeningState();
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window));
    state->dark = engine_prefers_dark(settings);
    state->family = system_ui_family(settings);
    g_object_set_data_full(G_OBJECT(area), kStateKey, state,
                           [](gpointer data) { delete static_cast<OpeningState*>(data); });
    g_signal_connect(area, "draw", G_CALLBACK(draw_opening), nullptr);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), area);
    // Only a picture: a click or scroll meant for the page reaches the web view
    // under it. Without a window of its own the area has nothing to catch
    // events with; the overlay's window for it lets them pass.
    gtk_widget_set_has_window(area, FALSE);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), area, TRUE);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    return GTK_OVERLAY(overlay);
}

namespace {

struct FirstFrame {
    std::function<void()> then;
    GtkWindow* window = nullptr;
    gulong drawn = 0;
    guint idle = 0;
    guint limit = 0;

    ~FirstFrame() {
        if (idle != 0) g_source_remove(idle);
        if (limit != 0) g_source_remove(limit);
    }
};

gboolean first_frame_done(gpointer data) {
    auto* state = static_cast<FirstFrame*>(data);
    // The source running now ends by its return value; the destructor removes the other.
    const guint running = g_source_get_id(g_main_current_source());
    if (state->idle == running) state->idle = 0;
    if (state->limit == running) state->limit = 0;
    GtkWindow* window = state->window;
    if (state->drawn != 0) g_signal_handler_disconnect(window, state->drawn);
    std::function<void()> then = std::move(state->then);
    g_object_set_data(G_OBJECT(window), kFirstFrameKey, nullptr);  // frees state
    // The frame must reach the display server before the main loop blocks.
    gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window)));
    then();
    return G_SOURCE_REMOVE;
}

gboolean on_first_draw(GtkWidget*, cairo_t*, gpointer data) {
    auto* state = static_cast<FirstFrame*>(data);
    // After the paint: the frame is complete once this turn of the frame clock ends.
    if (state->idle == 0) state->idle = g_idle_add(first_frame_done, state);
    return FALSE;
}

}  // namespace

void after_first_frame(GtkWindow* window, std::function<void()> then) {
    auto* state = new FirstFrame{std::move(then), window};
    g_object_set_data_full(G_OBJECT(window), kFirstFrameKey, state,
                           [](gpointer data) { delete static_cast<FirstFrame*>(data); });
    state->drawn = g_signal_connect_after(window, "draw", G_CALLBACK(on_first_draw), state);
    state->limit = g_timeout_add(kFirstFrameLimitMs, first_frame_done, state);
}

void hand_over_when_painted(GtkOverlay* overlay, WebKitWebView* view, WebKitUserContentManager* content,
                            std::string_view launch_page_url) {
    GtkWidget* area = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
    for (GList* child = children; child != nullptr; child = child->next) {
        if (GTK_IS_DRAWING_AREA(child->data)) area = GTK_WIDGET(child->data);
    }
    g_list_free(children);
    if (area == nullptr) return;
#ifdef TAVIK_TEST_HOLD_OPENING_STATE
    // The test build's way to photograph the opening state; the client proper reads no such switch.
    if (const char* hold = g_getenv("TAVIK_HOLD_OPENING_STATE");
        hold != nullptr && std::string_view(hold) == "1") {
        return;
    }
#endif
    const std::size_t folder = launch_page_url.rfind('/');
    if (!plain_literal(launch_page_url) || folder == std::string_view::npos) {
        gtk_widget_destroy(area);
        return;
    }

    auto* state = new HandOver();
    state->area = area;
    state->content = GObjectPtr<WebKitUserContentManager>::retain(content);
    g_object_set_data_full(G_OBJECT(area), kHandOverKey, state,
                           [](gpointer data) { delete static_cast<HandOver*>(data); });
    state->page = launch_page_url;
    // Beside the page, under a name no embedded file has.
    state->signal = std::string(launch_page_url.substr(0, folder + 1)) + "opening-painted";
    const std::string source = hand_over_script(state->page, state->signal);
    // In the page's own world: the launch page runs no script but ours, and a
    // world of its own would hold half a megabyte of the web process all day.
    state->script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, state->script);
    // Every handler goes with the drawing: none outlives the hand-over.
    g_signal_connect_object(view, "resource-load-started", G_CALLBACK(on_resource_load_started), area,
                            G_CONNECT_DEFAULT);
    g_signal_connect_object(view, "load-changed", G_CALLBACK(on_load_changed), area, G_CONNECT_DEFAULT);
    g_signal_connect_object(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), area,
                            G_CONNECT_DEFAULT);
    state->limit = g_timeout_add(
        kHandOverLimitMs,
        [](gpointer data) {
            auto* widget = static_cast<GtkWidget*>(data);
            if (HandOver* hand = hand_over_state(widget)) hand->limit = 0;
            hand_over(widget);
            return G_SOURCE_REMOVE;
        },
        area);
}

}  // namespace tavik::shell
