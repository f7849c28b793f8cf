/*
 * Answers desktop questions over one shared xcb connection, with libxcb loaded by name at run time
 * and the connection opened on first need. display() caches the outcome of its first attempt, so a
 * missing display is probed once. compositor_running() asks whether the screen's
 * compositing-manager selection has an owner. find_window_by_title() scans the window manager's
 * client list, and activate_window() sends the window manager a request. compositor_for_windows()
 * puts a replaceable probe in front of the real check and asks X only under Qt's xcb platform.
 */
#include "platform/desktop/x11.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#ifdef LUMORA_HAVE_XCB
#include <dlfcn.h>
#include <xcb/xcb.h>
#endif

Q_LOGGING_CATEGORY(lcX11, "x11")

namespace lumora::x11 {

#ifdef LUMORA_HAVE_XCB
namespace {

// libxcb is opened when the desktop is first asked about (never before the first paint, and
// under Qt's X11 platform it is loaded already): the functions used here, by name, one a line
// (clang-format re-flows such a list differently on every pass, so it is left alone).
// clang-format off
#define LUMORA_XCB_FUNCTIONS(X) \
    X(xcb_connect) \
    X(xcb_connection_has_error) \
    X(xcb_disconnect) \
    X(xcb_flush) \
    X(xcb_get_property) \
    X(xcb_get_property_reply) \
    X(xcb_get_property_value) \
    X(xcb_get_property_value_length) \
    X(xcb_get_selection_owner) \
    X(xcb_get_selection_owner_reply) \
    X(xcb_get_setup) \
    X(xcb_get_window_attributes) \
    X(xcb_get_window_attributes_reply) \
    X(xcb_intern_atom) \
    X(xcb_intern_atom_reply) \
    X(xcb_map_window) \
    X(xcb_request_check) \
    X(xcb_screen_next) \
    X(xcb_send_event_checked) \
    X(xcb_setup_roots_iterator)
// clang-format on

struct XcbApi {
#define LUMORA_XCB_POINTER(name) decltype(&::name) name = nullptr;
    LUMORA_XCB_FUNCTIONS(LUMORA_XCB_POINTER)
#undef LUMORA_XCB_POINTER
};

// The library's functions, or null when it cannot be opened. UI thread only.
const XcbApi* load_api() {
    static XcbApi api;
    // The library is loaded once. A missing library is logged with dlerror's text; a missing
    // symbol refuses the table without a message.
    static const bool loaded =
        [] {
            void* handle = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                qCInfo(lcX11).noquote()
                    << QStringLiteral("无法加载 libxcb: %1").arg(QString::fromLocal8Bit(dlerror()));
                return false;
            }
#define LUMORA_XCB_LOAD(name)                                              \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle, #name)); \
    if (!api.name) return false;
            LUMORA_XCB_FUNCTIONS(LUMORA_XCB_LOAD)
#undef LUMORA_XCB_LOAD
            return true;
        }();
    return loaded ? &api : nullptr;
}

// Only reached below display(), which gives up when the library could not be opened.
const XcbApi& api() {
    return *load_api();
}

struct Display {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    int screen_number = 0;
};

// One connection for the process, opened on first use; calls come from the UI thread only.
Display* display() {
    // Both the connection and the tried flag are static, so after a failure later calls return
    // null at once without retrying.
    static Display d;
    static bool tried = false;
    if (tried) return d.connection ? &d : nullptr;
    tried = true;
    const char* name = std::getenv("DISPLAY");
    if (!load_api()) return nullptr;
    if (!name || !*name) return nullptr;
    xcb_connection_t* c = api().xcb_connect(name, &d.screen_number);
    if (!c || api().xcb_connection_has_error(c)) {
        if (c) api().xcb_disconnect(c);
        return nullptr;
    }
    xcb_screen_iterator_t it = api().xcb_setup_roots_iterator(api().xcb_get_setup(c));
    for (int i = 0; it.rem && i < d.screen_number; ++i) api().xcb_screen_next(&it);
    if (!it.rem) {
        api().xcb_disconnect(c);
        return nullptr;
    }
    d.connection = c;
    d.screen = it.data;
    return &d;
}

// Interns with only_if_exists off, so the server creates the atom when it is new; NONE comes back
// only when there is no reply.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto cookie = api().xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        api().xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// A window property's bytes (at most 64 KiB), or empty.
QByteArray property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    // The length argument counts 32-bit units, so 16384 caps the read at 64 KiB; anything beyond
    // that is not read.
    auto cookie = api().xcb_get_property(c, 0, window, name, type, 0, 16384);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        api().xcb_get_property_reply(c, cookie, nullptr), &std::free);
    // A missing property replies with type NONE, while one of another type comes back with no
    // value, so both cases end empty.
    if (!reply || reply->type == XCB_ATOM_NONE) return QByteArray();
    const int bytes = api().xcb_get_property_value_length(reply.get());
    return QByteArray(static_cast<const char*>(api().xcb_get_property_value(reply.get())), bytes);
}

QString title_of(xcb_connection_t* c, xcb_window_t window) {
    // The UTF-8 EWMH title is preferred, with the older WM_NAME in the local 8-bit encoding as the
    // fallback.
    const QByteArray net = property(c, window, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"));
    if (!net.isEmpty()) return QString::fromUtf8(net);
    return QString::fromLocal8Bit(property(c, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING));
}

bool viewable(xcb_connection_t* c, xcb_window_t window) {
    auto cookie = api().xcb_get_window_attributes(c, window);
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> reply(
        api().xcb_get_window_attributes_reply(c, cookie, nullptr), &std::free);
    // Viewable means mapped with all ancestors mapped; an unmapped window does not count.
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

}  // namespace

std::optional<bool> compositor_running() {
    Display* d = display();
    if (!d) return std::nullopt;
    // The selection is named per screen, so screen 0 gives _NET_WM_CM_S0.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(d->screen_number);
    const xcb_atom_t selection = atom(d->connection, name.constData());
    if (selection == XCB_ATOM_NONE) return false;
    auto cookie = api().xcb_get_selection_owner(d->connection, selection);
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
        api().xcb_get_selection_owner_reply(d->connection, cookie, nullptr), &std::free);
    return reply && reply->owner != XCB_WINDOW_NONE;
}

std::optional<std::uint32_t> find_window_by_title(const QStringList& keywords) {
    Display* d = display();
    if (!d || keywords.isEmpty()) return std::nullopt;
    xcb_connection_t* c = d->connection;
    // The client list is an array of window IDs on the root; if it is absent, the count is 0 and
    // nothing is found.
    const QByteArray list = property(c, d->screen->root, atom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    std::optional<std::uint32_t> found;
    const int count = list.size() / int(sizeof(xcb_window_t));
    for (int i = 0; i < count; ++i) {
        xcb_window_t window;
        std::memcpy(&window, list.constData() + i * sizeof(xcb_window_t), sizeof(window));
        const QString title = title_of(c, window);
        bool match = false;
        // The match is a case-sensitive substring test. Empty keywords are skipped, since they
        // would match every title.
        for (const QString& k : keywords) match = match || (!k.isEmpty() && title.contains(k));
        // Later matches overwrite earlier ones, so matches at positions 2 and 7 yield the window
        // at 7.
        if (match && viewable(c, window)) found = window;
    }
    return found;
}

bool activate_window(std::uint32_t window) {
    Display* d = display();
    if (!d || window == XCB_WINDOW_NONE) return false;
    // An EWMH _NET_ACTIVE_WINDOW client message, zeroed first so the unused data words are 0.
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof(event));
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(d->connection, "_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2;  // a request on the user's behalf (as a pager), so it is honoured
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Sent to the root with the substructure masks, which is where the window manager takes such
    // requests.
    const auto cookie = api().xcb_send_event_checked(
        d->connection, 0, d->screen->root,
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&event));
    api().xcb_map_window(d->connection, window);
    std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(
        api().xcb_request_check(d->connection, cookie), &std::free);
    api().xcb_flush(d->connection);
    if (error) qCWarning(lcX11).noquote() << QStringLiteral("激活窗口失败，X 错误 %1").arg(error->error_code);
    return !error;
}

#else

std::optional<bool> compositor_running() {
    return std::nullopt;
}
std::optional<std::uint32_t> find_window_by_title(const QStringList&) {
    return std::nullopt;
}
bool activate_window(std::uint32_t) {
    return false;
}

#endif

namespace {
std::function<std::optional<bool>()>& compositor_probe() {
    static std::function<std::optional<bool>()> probe;
    return probe;
}
}  // namespace

std::optional<bool> compositor_for_windows() {
    // An installed probe wins on every platform, so tests can fake either answer.
    if (compositor_probe()) return compositor_probe()();
    // Other Qt platforms get nullopt without touching X.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return std::nullopt;
    return compositor_running();
}

void set_compositor_probe(std::function<std::optional<bool>()> probe) {
    compositor_probe() = std::move(probe);
}

}  // namespace lumora::x11
