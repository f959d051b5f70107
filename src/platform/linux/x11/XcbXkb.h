#pragma once

// <xcb/xkb.h> is C and names a struct member "explicit", a C++ keyword: include it through here.
// Hiding the keyword for the length of the include is the point, so clang is not to warn of it.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
