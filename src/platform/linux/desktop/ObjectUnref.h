#pragma once

#include <gio/gio.h>

namespace sorvane::ToggleShortcut {

/// Releases a GObject (a GSettings, a GDBusConnection) held in a std::unique_ptr.
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

} // namespace sorvane::ToggleShortcut
