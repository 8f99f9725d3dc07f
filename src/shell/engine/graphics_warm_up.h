// Making the engine's context sets up EGL in this process: loading and
// initialising the graphics driver takes tens of milliseconds of the main
// thread. Done once beforehand on a thread of its own, while GTK sets up and
// draws the window, the engine then finds the driver loaded.
#pragma once

namespace tavik::shell {

// Starts the warm-up and returns at once. Changes nothing the engine decides:
// the display it initialises (the driver's, bound to no window system) is
// terminated again, and where EGL or that kind of display is missing nothing
// happens.
void warm_up_graphics();

}  // namespace tavik::shell
