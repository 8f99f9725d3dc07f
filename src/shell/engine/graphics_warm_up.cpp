// Loading the graphics driver the engine needs on a thread of its own, ahead of the engine.
#include "shell/engine/graphics_warm_up.h"

#include <dlfcn.h>

#include <cstdint>
#include <thread>

namespace tavik::shell {

namespace {

// From the Khronos EGL registry (EGL 1.4 and EGL_MESA_platform_surfaceless),
// so that no EGL headers or link are needed: the library is the engine's own.
using EglDisplay = void*;
using EglBoolean = unsigned int;
using EglInt = std::int32_t;
constexpr EglInt kPlatformSurfacelessMesa = 0x31DD;

using GetProcAddress = void* (*)(const char*);
using GetPlatformDisplay = EglDisplay (*)(EglInt, void*, const EglInt*);
using Initialize = EglBoolean (*)(EglDisplay, EglInt*, EglInt*);
using Terminate = EglBoolean (*)(EglDisplay);

void warm_up() {
    // Kept loaded: the engine loads the same library anyway.
    void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (egl == nullptr) return;
    auto get_proc = reinterpret_cast<GetProcAddress>(dlsym(egl, "eglGetProcAddress"));
    auto initialize = reinterpret_cast<Initialize>(dlsym(egl, "eglInitialize"));
    auto terminate = reinterpret_cast<Terminate>(dlsym(egl, "eglTerminate"));
    if (get_proc == nullptr || initialize == nullptr || terminate == nullptr) return;
    auto platform_display = reinterpret_cast<GetPlatformDisplay>(get_proc("eglGetPlatformDisplayEXT"));
    if (platform_display == nullptr) return;
    EglDisplay display = platform_display(kPlatformSurfacelessMesa, nullptr, nullptr);
    if (display == nullptr) return;
    EglInt major = 0;
    EglInt minor = 0;
    if (initialize(display, &major, &minor)) terminate(display);
}

}  // namespace

void warm_up_graphics() {
    std::thread(warm_up).detach();
}

}  // namespace tavik::shell
