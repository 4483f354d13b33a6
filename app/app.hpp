#pragma once

namespace vantora::app {

// Runs the desktop application: the window shell on the main thread, the
// proxy and the event pump on a pool of worker threads. Does not return: the
// process ends when the window is closed, or with "error while running
// Vantora: ..." on standard error and a failure status when the window shell
// cannot run (no display, for instance).
[[noreturn]] void run();

}  // namespace vantora::app
