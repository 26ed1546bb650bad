/* A Windows program for the wine tests: one borderless window over the whole
 * virtual screen that prints, one line each, the mouse buttons, wheel turns
 * and keys it receives, with the cursor's screen position for buttons.
 * Wine keeps synthesised button and key events to itself (they never reach
 * the X server), so this is where the companion's input can be seen.
 * Build: x86_64-w64-mingw32-gcc -o wine_input_probe.exe wine_input_probe.c */
#include <windows.h>
#include <stdio.h>

static void say(const char *what, long a, long b) {
    printf("%s %ld %ld\n", what, a, b);
    fflush(stdout);
}

static LRESULT CALLBACK onMessage(HWND window, UINT message, WPARAM w, LPARAM l) {
    static const struct { UINT message; const char *name; } buttons[] = {
        {WM_LBUTTONDOWN, "left-down"},   {WM_LBUTTONUP, "left-up"},
        {WM_RBUTTONDOWN, "right-down"},  {WM_RBUTTONUP, "right-up"},
        {WM_MBUTTONDOWN, "middle-down"}, {WM_MBUTTONUP, "middle-up"},
    };
    for (size_t i = 0; i < sizeof buttons / sizeof buttons[0]; i++) {
        if (message == buttons[i].message) {
            POINT p = {(short)LOWORD(l), (short)HIWORD(l)};
            ClientToScreen(window, &p);
            say(buttons[i].name, p.x, p.y);
            return 0;
        }
    }
    switch (message) {
    case WM_MOUSEWHEEL:
        say("wheel", GET_WHEEL_DELTA_WPARAM(w), 0);
        return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
        say(message == WM_KEYDOWN ? "key-down" : "key-up", (long)w, 0);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

int main(void) {
    WNDCLASSW cls = {0};
    cls.lpfnWndProc = onMessage;
    cls.hInstance = GetModuleHandleW(NULL);
    cls.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_ARROW);
    cls.lpszClassName = L"wine_input_probe";
    RegisterClassW(&cls);
    int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    HWND window = CreateWindowExW(WS_EX_TOPMOST, cls.lpszClassName, L"probe", WS_POPUP | WS_VISIBLE,
                                  x, y, w, h, NULL, NULL, cls.hInstance, NULL);
    SetForegroundWindow(window);
    SetFocus(window);
    say("ready", x, y);
    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
