#pragma once

#include <gdk/gdk.h>

namespace vantora::app::shell {

// On an X11 display drawn in software (GTK's cairo renderer), keeps the
// shared-memory pool that cairo uploads each frame through for the life of
// the process, so frames reuse its pages instead of faulting a new segment in,
// in this process and in the X server alike. Does nothing on other displays.
void keep_frame_upload_pool(GdkDisplay* display);

}  // namespace vantora::app::shell
