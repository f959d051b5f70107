#pragma once

#include <cstdlib>
#include <xcb/xcb.h>

namespace sorvane {

/// The screen DISPLAY names (its number after the dot; 0 when it names none) on `connection`, and
/// that number in `number` when given; null when the server has no such screen.
inline xcb_screen_t* defaultScreen(xcb_connection_t* connection, int* number = nullptr) {
    int screenNumber = 0;
    char* host = nullptr;
    int display = 0;
    if (xcb_parse_display(nullptr, &host, &display, &screenNumber) == 0) {
        screenNumber = 0;
    }
    std::free(host);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; it.rem > 0 && i < screenNumber; ++i) {
        xcb_screen_next(&it);
    }
    if (number) {
        *number = screenNumber;
    }
    return it.rem > 0 ? it.data : nullptr;
}

} // namespace sorvane
