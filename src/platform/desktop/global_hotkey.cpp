/*
 * Turns a Qt key combination into an X keysym and modifier mask, then grabs it on the root window
 * over a private xcb connection whose functions are looked up in libxcb at run time. grab() opens
 * that connection once and finds the keycode for the keysym. It then grabs the keycode once for
 * each CapsLock/NumLock state and undoes them all if any grab is refused. A socket notifier on the
 * connection drives read_events(), which turns fresh presses into activated() and drops the
 * connection when X closes it.
 */
#include "platform/desktop/global_hotkey.h"

#include <QLoggingCategory>
#include <algorithm>
#include <cstdlib>

#ifdef LUMORA_HAVE_XCB
#include <dlfcn.h>
#include <xcb/xcb.h>
#endif

Q_LOGGING_CATEGORY(lcHotkey, "hotkey")

namespace lumora::x11 {

namespace {
constexpr std::uint16_t kShift = 1 << 0, kLock = 1 << 1, kControl = 1 << 2, kMod1 = 1 << 3, kMod2 = 1 << 4,
                        kMod4 = 1 << 6;
constexpr std::uint32_t kNumLockKeysym = 0xff7f;
}  // namespace

// Shift, Control, Alt and Meta become Shift, Control, Mod1 and Mod4. The key is looked up by range
// first, then in the named table. For example, Ctrl+Alt+K gives keysym 'k' and mask kControl|kMod1
// = 12.
bool GlobalHotkey::x_form(int combination, std::uint32_t* keysym, std::uint16_t* modifiers) {
    const int key = combination & ~int(Qt::KeyboardModifierMask);
    std::uint16_t mods = 0;
    if (combination & Qt::ShiftModifier) mods |= kShift;
    if (combination & Qt::ControlModifier) mods |= kControl;
    if (combination & Qt::AltModifier) mods |= kMod1;
    if (combination & Qt::MetaModifier) mods |= kMod4;
    std::uint32_t sym = 0;
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        sym = static_cast<std::uint32_t>(key - Qt::Key_A + 'a');
    } else if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde) {
        sym = static_cast<std::uint32_t>(key);  // Latin-1 keysyms are the characters themselves
    } else if (key >= Qt::Key_F1 && key <= Qt::Key_F24) {
        // The F keys have consecutive keysyms, so F3 is the F1 keysym plus 2.
        sym = 0xffbe + static_cast<std::uint32_t>(key - Qt::Key_F1);
    } else {
        struct Named {
            int qt;
            std::uint32_t x;
        };
        // Keys outside the three ranges come only from this table; a key in none of them leaves
        // sym at 0, so x_form fails.
        static const Named named[] = {
            {Qt::Key_Escape, 0xff1b}, {Qt::Key_Tab, 0xff09},      {Qt::Key_Backspace, 0xff08},
            {Qt::Key_Return, 0xff0d}, {Qt::Key_Enter, 0xff8d},    {Qt::Key_Insert, 0xff63},
            {Qt::Key_Delete, 0xffff}, {Qt::Key_Pause, 0xff13},    {Qt::Key_Print, 0xff61},
            {Qt::Key_Home, 0xff50},   {Qt::Key_End, 0xff57},      {Qt::Key_Left, 0xff51},
            {Qt::Key_Up, 0xff52},     {Qt::Key_Right, 0xff53},    {Qt::Key_Down, 0xff54},
            {Qt::Key_PageUp, 0xff55}, {Qt::Key_PageDown, 0xff56},
        };
        for (const Named& n : named)
            if (n.qt == key) sym = n.x;
    }
    // A bare key, or a modifier alone, would take the key from every other program.
    if (!sym || !(mods & (kControl | kMod1 | kMod4))) return false;
    *keysym = sym;
    *modifiers = mods;
    return true;
}

#ifdef LUMORA_HAVE_XCB
namespace {

// Every libxcb function used is listed once here and expanded by macros into both the pointer
// fields and the dlsym calls that fill them, so the two always match.
#define LUMORA_HOTKEY_XCB(X)                                                                   \
    X(xcb_connect)                                                                             \
    X(xcb_connection_has_error)                                                                \
    X(xcb_disconnect)                                                                          \
    X(xcb_flush)                                                                               \
    X(xcb_get_setup)                                                                           \
    X(xcb_setup_roots_iterator)                                                                \
    X(xcb_screen_next) X(xcb_get_keyboard_mapping) X(xcb_get_keyboard_mapping_reply)           \
        X(xcb_get_keyboard_mapping_keysyms) X(xcb_get_keyboard_mapping_keysyms_length)         \
            X(xcb_get_modifier_mapping) X(xcb_get_modifier_mapping_reply)                      \
                X(xcb_get_modifier_mapping_keycodes) X(xcb_grab_key_checked) X(xcb_ungrab_key) \
                    X(xcb_request_check) X(xcb_get_file_descriptor) X(xcb_poll_for_event)

struct Api {
#define LUMORA_HOTKEY_POINTER(name) decltype(&::name) name = nullptr;
    LUMORA_HOTKEY_XCB(LUMORA_HOTKEY_POINTER)
#undef LUMORA_HOTKEY_POINTER
};

// Opened on the first grab (under Qt's X11 platform the library is loaded already).
const Api* api() {
    static Api a;
    // The library is opened and each symbol resolved once, on the first call. If any symbol is
    // missing, the whole table is refused and api() keeps returning null.
    static const bool loaded = [] {
        void* handle = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return false;
#define LUMORA_HOTKEY_LOAD(name)                                       \
    a.name = reinterpret_cast<decltype(a.name)>(dlsym(handle, #name)); \
    if (!a.name) return false;
        LUMORA_HOTKEY_XCB(LUMORA_HOTKEY_LOAD)
#undef LUMORA_HOTKEY_LOAD
        return true;
    }();
    return loaded ? &a : nullptr;
}

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

}  // namespace

struct GlobalHotkey::Connection {
    const Api* x = nullptr;
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    ~Connection() {
        if (c) x->xcb_disconnect(c);
    }

    // The first keycode that yields `keysym` unshifted or shifted; 0 when none does.
    std::uint8_t keycode_of(std::uint32_t keysym) const {
        const xcb_setup_t* setup = x->xcb_get_setup(c);
        // This is the number of keycodes the server uses; for example, 8..255 gives 248. The
        // mapping for all of them is fetched in one reply.
        const int count = setup->max_keycode - setup->min_keycode + 1;
        Reply<xcb_get_keyboard_mapping_reply_t> reply(
            x->xcb_get_keyboard_mapping_reply(
                c, x->xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)),
                nullptr),
            &std::free);
        if (!reply || reply->keysyms_per_keycode == 0) return 0;
        const xcb_keysym_t* syms = x->xcb_get_keyboard_mapping_keysyms(reply.get());
        const int length = x->xcb_get_keyboard_mapping_keysyms_length(reply.get());
        const int per = reply->keysyms_per_keycode;
        // Column 0 holds each key's plain keysym and column 1 its shifted one. The whole keyboard
        // is searched in column 0 before column 1, so an unshifted match wins.
        for (int column = 0; column < std::min(per, 2); ++column)
            for (int i = 0; i < count && i * per + column < length; ++i)
                if (syms[i * per + column] == keysym)
                    return static_cast<std::uint8_t>(setup->min_keycode + i);
        return 0;
    }

    // The modifier bit NumLock sets on this keyboard (Mod2 on nearly all of them).
    std::uint16_t numlock_mask() const {
        // Finds NumLock's keycode, then the modifier row that lists it; the row index is the mask
        // bit. For example, row 4 gives 1<<4 = kMod2. If either lookup fails, Mod2 is assumed.
        const std::uint8_t numlock = keycode_of(kNumLockKeysym);
        Reply<xcb_get_modifier_mapping_reply_t> reply(
            x->xcb_get_modifier_mapping_reply(c, x->xcb_get_modifier_mapping(c), nullptr), &std::free);
        if (!numlock || !reply) return kMod2;
        const xcb_keycode_t* codes = x->xcb_get_modifier_mapping_keycodes(reply.get());
        const int per = reply->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8; ++modifier)
            for (int k = 0; k < per; ++k)
                if (codes[modifier * per + k] == numlock) return static_cast<std::uint16_t>(1 << modifier);
        return kMod2;
    }
};

GlobalHotkey::GlobalHotkey(QObject* parent) : QObject(parent) {}

GlobalHotkey::~GlobalHotkey() {
    ungrab();
}

// The old grab is released first, so every failing return below leaves nothing grabbed. The
// connection and notifier are made once and kept across grabs.
GlobalHotkey::Result GlobalHotkey::grab(const QKeySequence& keys) {
    ungrab();
    std::uint32_t keysym = 0;
    std::uint16_t modifiers = 0;
    // Only the first combination is used: the sequence Ctrl+K, Ctrl+C grabs Ctrl+K alone.
    if (keys.isEmpty() || !x_form(keys[0], &keysym, &modifiers)) return Result::Unsupported;
    if (!_x) {
        const char* name = std::getenv("DISPLAY");
        const Api* x = api();
        if (!x || !name || !*name) return Result::NoDisplay;
        auto conn = std::make_unique<Connection>();
        conn->x = x;
        int screen_number = 0;
        conn->c = x->xcb_connect(name, &screen_number);
        if (!conn->c || x->xcb_connection_has_error(conn->c)) {
            qCWarning(lcHotkey).noquote()
                << QStringLiteral("无法连接 X 显示 %1").arg(QString::fromLocal8Bit(name));
            return Result::NoDisplay;
        }
        xcb_screen_iterator_t it = x->xcb_setup_roots_iterator(x->xcb_get_setup(conn->c));
        for (int i = 0; it.rem && i < screen_number; ++i) x->xcb_screen_next(&it);
        if (!it.rem) return Result::NoDisplay;
        conn->root = it.data->root;
        _x = std::move(conn);
        _notifier =
            std::make_unique<QSocketNotifier>(_x->x->xcb_get_file_descriptor(_x->c), QSocketNotifier::Read);
        connect(_notifier.get(), &QSocketNotifier::activated, this, &GlobalHotkey::read_events);
    }
    const Api* x = _x->x;
    // The grab works on keycodes, so a keysym that no key of the current layout produces is
    // Unsupported.
    const std::uint8_t keycode = _x->keycode_of(keysym);
    if (!keycode) return Result::Unsupported;
    const std::uint16_t numlock = _x->numlock_mask();
    // X matches the modifier state exactly, so the combination is also grabbed with CapsLock,
    // NumLock and both. For Ctrl+Alt+K with NumLock on Mod2, the masks are 12, 14, 28 and 30.
    for (const std::uint16_t extra : {std::uint16_t(0), kLock, numlock, std::uint16_t(kLock | numlock)}) {
        const std::uint16_t mask = modifiers | extra;
        // The checked request waits for the server's answer, so a combination another client holds
        // shows up here as an error.
        xcb_generic_error_t* error =
            x->xcb_request_check(_x->c, x->xcb_grab_key_checked(_x->c, 1, _x->root, mask, keycode,
                                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        // Masks already grabbed in this attempt are released so that no partial grab remains, and
        // the X error code goes to the log.
        if (error) {
            const int code = error->error_code;
            std::free(error);
            for (const std::uint16_t done : _grabbed_masks) x->xcb_ungrab_key(_x->c, keycode, _x->root, done);
            x->xcb_flush(_x->c);
            _grabbed_masks.clear();
            qCWarning(lcHotkey).noquote() << QStringLiteral("快捷键 %1 已被其他程序占用（X 错误 %2）")
                                                 .arg(keys.toString(QKeySequence::PortableText))
                                                 .arg(code);
            return Result::Taken;
        }
        _grabbed_masks.push_back(mask);
    }
    _keycode = keycode;
    _keys = QKeySequence(keys[0]);
    qCInfo(lcHotkey).noquote()
        << QStringLiteral("已注册全局快捷键 %1").arg(_keys.toString(QKeySequence::PortableText));
    // While waiting for the grab replies, xcb may already have read events into its own queue,
    // where the socket notifier cannot see them; draining now delivers them.
    read_events();
    return Result::Grabbed;
}

void GlobalHotkey::ungrab() {
    if (_x && !_grabbed_masks.empty()) {
        for (const std::uint16_t mask : _grabbed_masks)
            _x->x->xcb_ungrab_key(_x->c, _keycode, _x->root, mask);
        _x->x->xcb_flush(_x->c);
    }
    _grabbed_masks.clear();
    _keycode = 0;
    _keys = QKeySequence();
}

void GlobalHotkey::read_events() {
    if (!_x) return;
    while (xcb_generic_event_t* event = _x->x->xcb_poll_for_event(_x->c)) {
        // The top bit marks events sent by another client; masking it lets them count like the
        // server's own.
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_RELEASE) {
            _last_release_time = reinterpret_cast<xcb_key_release_event_t*>(event)->time;
        } else if (type == XCB_KEY_PRESS) {
            // A press counts only for the grabbed keycode and only when its timestamp differs from
            // the last release. For example, auto-repeat gives a release and a press both at
            // t=500, and that press is dropped.
            const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
            // Key repeat sends a release and a press with one timestamp.
            if (press->detail == _keycode && _keycode && press->time != _last_release_time) emit activated();
        }
        std::free(event);
    }
    // Once X has closed the connection, its grabs are gone with it. The masks are forgotten and
    // the connection dropped, so the next grab() opens a new one.
    if (_x->x->xcb_connection_has_error(_x->c)) {
        qCWarning(lcHotkey).noquote() << QStringLiteral("与 X 显示的连接已断开，全局快捷键失效");
        // This runs inside the notifier's own signal: it goes once the signal is done.
        _notifier.release()->deleteLater();
        _grabbed_masks.clear();
        _x.reset();
    }
}

#else

struct GlobalHotkey::Connection {};
GlobalHotkey::GlobalHotkey(QObject* parent) : QObject(parent) {}
GlobalHotkey::~GlobalHotkey() = default;
GlobalHotkey::Result GlobalHotkey::grab(const QKeySequence&) {
    return Result::NoDisplay;
}
void GlobalHotkey::ungrab() {}
void GlobalHotkey::read_events() {}

#endif

}  // namespace lumora::x11
