// Pointer input for windowed tests through XTEST, loaded at run time.
#include "tests/support/x_pointer.h"

#include <dlfcn.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

// X ids are unsigned long in Xlib, and this typedef has to keep that width for the calls below to
// match the library's own signatures.
typedef unsigned long _xptr_window_t;
// The Xlib and XTEST entry points, declared by hand because no X headers are included. Display
// pointers pass as void * and X's Bool as int. Each type has to match the real function, since the
// compiler cannot check the casts in _xptr_load.
struct _xptr_api_t {
    void *(*open_display)(const char *);
    int (*close_display)(void *);
    _xptr_window_t (*default_root)(void *);
    int (*query_tree)(void *, _xptr_window_t, _xptr_window_t *, _xptr_window_t *, _xptr_window_t **, unsigned *);
    int (*translate)(void *, _xptr_window_t, _xptr_window_t, int, int, int *, int *, _xptr_window_t *);
    int (*free)(void *);
    int (*sync)(void *, int);
    int (*fake_motion)(void *, int, int, int, unsigned long);
    int (*fake_relative_motion)(void *, int, int, unsigned long);
    int (*fake_button)(void *, unsigned, int, unsigned long);
    unsigned long (*string_to_keysym)(const char *);
    unsigned char (*keysym_to_keycode)(void *, unsigned long);
    int (*fake_key)(void *, unsigned, int, unsigned long);
};

// Fills api from the two libraries and reports whether each entry was found. The handles are
// static, so dlopen runs once per process and its result, success or failure, holds for later
// calls; the libraries stay loaded.
bool _xptr_load(_xptr_api_t *api)
{
    static void *x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    static void *xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x11 || !xtst) {
        fprintf(stderr, "x_pointer: libX11.so.6 or libXtst.so.6 is missing\n");
        return false;
    }
    api->open_display = (void *(*)(const char *))dlsym(x11, "XOpenDisplay");
    api->close_display = (int (*)(void *))dlsym(x11, "XCloseDisplay");
    api->default_root = (_xptr_window_t(*)(void *))dlsym(x11, "XDefaultRootWindow");
    api->query_tree = (int (*)(void *, _xptr_window_t, _xptr_window_t *, _xptr_window_t *, _xptr_window_t **,
                               unsigned *))dlsym(x11, "XQueryTree");
    api->translate = (int (*)(void *, _xptr_window_t, _xptr_window_t, int, int, int *, int *,
                              _xptr_window_t *))dlsym(x11, "XTranslateCoordinates");
    api->free = (int (*)(void *))dlsym(x11, "XFree");
    api->sync = (int (*)(void *, int))dlsym(x11, "XSync");
    api->fake_motion = (int (*)(void *, int, int, int, unsigned long))dlsym(xtst, "XTestFakeMotionEvent");
    api->fake_relative_motion = (int (*)(void *, int, int, unsigned long))dlsym(xtst, "XTestFakeRelativeMotionEvent");
    api->fake_button = (int (*)(void *, unsigned, int, unsigned long))dlsym(xtst, "XTestFakeButtonEvent");
    api->string_to_keysym = (unsigned long (*)(const char *))dlsym(x11, "XStringToKeysym");
    api->keysym_to_keycode = (unsigned char (*)(void *, unsigned long))dlsym(x11, "XKeysymToKeycode");
    api->fake_key = (int (*)(void *, unsigned, int, unsigned long))dlsym(xtst, "XTestFakeKeyEvent");
    // dlsym gives null for a missing symbol, so one check here covers all the lookups above. An
    // entry added to the struct belongs in this list too.
    return api->open_display && api->close_display && api->default_root && api->query_tree && api->translate &&
           api->free && api->sync && api->fake_motion && api->fake_relative_motion && api->fake_button &&
           api->string_to_keysym && api->keysym_to_keycode && api->fake_key;
}

} // namespace

// Runs act with the topmost window's origin on the root window (the last
// child of the root is the topmost: the client's window).
static bool _xptr_with_window(const std::string &display, const std::function<bool(_xptr_api_t &, void *, int, int)> &act)
{
    // Each call opens its own connection and closes it before returning, so no X state is carried
    // between calls.
    _xptr_api_t api{};
    if (!_xptr_load(&api))
        return false;
    void *dpy = api.open_display(display.c_str());
    if (!dpy) {
        fprintf(stderr, "x_pointer: cannot open display %s\n", display.c_str());
        return false;
    }
    const _xptr_window_t root = api.default_root(dpy);
    _xptr_window_t root_out = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // XQueryTree lists children from bottom to top, which is why children[count - 1] is used
    // below. An empty root gives count 0 and must fail here, before that index is formed.
    bool ok = api.query_tree(dpy, root, &root_out, &parent, &children, &count) && count > 0;
    int ox = 0, oy = 0;
    _xptr_window_t child = 0;
    if (ok)
        ok = api.translate(dpy, children[count - 1], root, 0, 0, &ox, &oy, &child);
    // Xlib allocated the list, so it is released even when the translation failed.
    if (children)
        api.free(children);
    if (ok) {
        ok = act(api, dpy, ox, oy);
        // Waits until the server has processed the faked events, so they have taken effect there
        // before the connection closes. The 0 keeps queued events instead of discarding them.
        api.sync(dpy, 0);
    }
    if (!ok)
        fprintf(stderr, "x_pointer: no window (or no such key) on %s\n", display.c_str());
    api.close_display(dpy);
    return ok;
}

bool x_pointer_move(const std::string &display, int x, int y)
{
    // Button 0 makes the shared function stop after the motion.
    return x_pointer_click_button(display, x, y, 0);
}

bool x_pointer_click(const std::string &display, int x, int y)
{
    return x_pointer_click_button(display, x, y, 1);
}

bool x_pointer_click_button(const std::string &display, int x, int y, unsigned button)
{
    return _xptr_with_window(display, [&](_xptr_api_t &api, void *dpy, int ox, int oy) {
        // Screen -1 means the screen the pointer is already on, and the last 0 is no delay. The &&
        // chain fixes the order: motion, press, release, each sent only if the one before was
        // accepted.
        return api.fake_motion(dpy, -1, ox + x, oy + y, 0) &&
               (button == 0 || (api.fake_button(dpy, button, 1, 0) && api.fake_button(dpy, button, 0, 0)));
    });
}

bool x_pointer_button(const std::string &display, int x, int y, unsigned button, bool down)
{
    return _xptr_with_window(display, [&](_xptr_api_t &api, void *dpy, int ox, int oy) {
        // A press sent this way stays down after the connection closes, until a matching call with
        // down false releases it.
        return api.fake_motion(dpy, -1, ox + x, oy + y, 0) && api.fake_button(dpy, button, down ? 1 : 0, 0);
    });
}

bool x_pointer_move_by(const std::string &display, int dx, int dy)
{
    return _xptr_with_window(display, [&](_xptr_api_t &api, void *dpy, int, int) {
        // The window's origin is ignored because the step is relative, yet the call still fails
        // when the display has no window.
        return api.fake_relative_motion(dpy, dx, dy, 0) != 0;
    });
}

bool x_pointer_button_state(const std::string &display, unsigned button, bool down)
{
    return _xptr_with_window(display, [&](_xptr_api_t &api, void *dpy, int, int) {
        return api.fake_button(dpy, button, down ? 1 : 0, 0) != 0;
    });
}

bool x_pointer_key(const std::string &display, const std::string &keysym)
{
    return _xptr_with_window(display, [&](_xptr_api_t &api, void *dpy, int ox, int oy) {
        // An unknown name gives keysym 0, and a keysym without a key gives keycode 0, so testing
        // code covers both cases.
        const unsigned code = api.keysym_to_keycode(dpy, api.string_to_keysym(keysym.c_str()));
        // The pointer goes 4 pixels in from the window's top left corner, before the key is
        // pressed.
        return code && api.fake_motion(dpy, -1, ox + 4, oy + 4, 0) && api.fake_key(dpy, code, 1, 0) &&
               api.fake_key(dpy, code, 0, 0);
    });
}

bool x_pointer_key_state(const std::string &display, const std::string &keysym, bool down)
{
    return _xptr_with_window(display, [&](_xptr_api_t &api, void *dpy, int, int) {
        const unsigned code = api.keysym_to_keycode(dpy, api.string_to_keysym(keysym.c_str()));
        return code && api.fake_key(dpy, code, down ? 1 : 0, 0);
    });
}

bool x_pointer_type(const std::string &display, const std::string &text)
{
    return _xptr_with_window(display, [&](_xptr_api_t &api, void *dpy, int, int) {
        for (char ch : text) {
            // XStringToKeysym wants names, not characters: letters and digits name themselves, but
            // "/" is "slash" and a space is "space". Other punctuation has no such mapping here,
            // so typing stops there with the earlier characters already sent.
            const std::string name = ch == '/' ? "slash" : ch == ' ' ? "space" : std::string(1, ch);
            const unsigned code = api.keysym_to_keycode(dpy, api.string_to_keysym(name.c_str()));
            if (!code || !api.fake_key(dpy, code, 1, 0) || !api.fake_key(dpy, code, 0, 0))
                return false;
            // Lets the server finish this key before the next one is sent.
            api.sync(dpy, 0);
        }
        return true;
    });
}
