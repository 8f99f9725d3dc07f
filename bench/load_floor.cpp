// The least a process of the client's can cost: the same shared libraries
// loaded, GTK initialised on the display, nothing else. Exits 0, or 1 without
// a display.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main() {
    // A WebKit call the linker cannot drop, so the library is loaded as the client loads it.
    if (webkit_get_major_version() == 0) return 2;
    return gtk_init_check(nullptr, nullptr) ? 0 : 1;
}
