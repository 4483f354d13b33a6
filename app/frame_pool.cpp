#include "frame_pool.hpp"

#include <algorithm>

#include <cairo-xlib.h>
#include <gdk/x11/gdkx.h>

namespace vantora::app::shell {

// cairo sends an image to an X11 window through a shared-memory segment from a
// pool, and destroys a pool as soon as none of its blocks is in use. A window
// that draws one frame at a time empties its pool after every frame, so each
// frame makes a new segment (shmget) whose pages fault in anew, here and in the
// X server: under live traffic that was a third of the main thread's time.
// Holding one small block keeps the pool, and the pages frames have touched,
// alive. The pool is sized for a frame as large as the screen: cairo sizes a
// new pool from the first request it serves, so the held block is taken while
// a screen-sized image occupies it.
void keep_frame_upload_pool(GdkDisplay* display) {
  // Kept for the life of the process: released, the pool would go with it.
  static cairo_surface_t* held = nullptr;
  if (held != nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const int screen = DefaultScreen(x);
  const int width = std::max(DisplayWidth(x, screen), 1);
  const int height = std::max(DisplayHeight(x, screen), 1);
  cairo_surface_t* root =
      cairo_xlib_surface_create(x, RootWindow(x, screen), DefaultVisual(x, screen), 1, 1);
  cairo_surface_t* sized =
      cairo_surface_create_similar_image(root, CAIRO_FORMAT_ARGB32, width, height);
  held = cairo_surface_create_similar_image(root, CAIRO_FORMAT_ARGB32, 64, 64);
  cairo_surface_destroy(sized);
  cairo_surface_destroy(root);
}

}  // namespace vantora::app::shell
