// Xlib is reached through the loader, so the tests need no X development
// headers: only the library that the windowing library itself loads.

#include "tests/app/window/pointer.h"

#include <dlfcn.h>

namespace tovarin::test {

void pointer_to_corner() {
  // Xvfb resets itself, pointer and all, when its last client leaves: the
  // connection stays open for the life of the test process.
  static void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (x11 == nullptr) return;
  using OpenDisplay = void* (*)(char const*);
  using ScreenOf = int (*)(void*);
  using RootOf = unsigned long (*)(void*);
  using SizeOf = int (*)(void*, int);
  using Warp = int (*)(void*, unsigned long, unsigned long, int, int, unsigned, unsigned, int, int);
  using Sync = int (*)(void*, int);
  auto open_display = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
  auto default_screen = reinterpret_cast<ScreenOf>(dlsym(x11, "XDefaultScreen"));
  auto default_root = reinterpret_cast<RootOf>(dlsym(x11, "XDefaultRootWindow"));
  auto width_of = reinterpret_cast<SizeOf>(dlsym(x11, "XDisplayWidth"));
  auto height_of = reinterpret_cast<SizeOf>(dlsym(x11, "XDisplayHeight"));
  auto warp = reinterpret_cast<Warp>(dlsym(x11, "XWarpPointer"));
  auto sync = reinterpret_cast<Sync>(dlsym(x11, "XSync"));
  if (!open_display || !default_screen || !default_root || !width_of || !height_of || !warp || !sync) return;
  static void* display = open_display(nullptr);
  if (display == nullptr) return;
  const int screen = default_screen(display);
  // No source window (0, Xlib's None): the pointer moves wherever it is.
  warp(display, 0, default_root(display), 0, 0, 0, 0, width_of(display, screen) - 1, height_of(display, screen) - 1);
  sync(display, 0);
}

}  // namespace tovarin::test
