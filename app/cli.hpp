#pragma once

#include <functional>

// The command line: `vantora` alone opens the window; the subcommands run
// without one and never touch the window toolkit.
namespace vantora::app::cli {

// Parses the command line and runs what it names. `window` opens the window
// and does not return. Returns the process's exit status: 0 on success, 2 for
// a command line, file or port that cannot be used (one line "vantora: ..."
// on standard error).
int main(int argc, char** argv, const std::function<void()>& window);

}  // namespace vantora::app::cli
