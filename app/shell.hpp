#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/emit.hpp"
#include "result.hpp"

// The window shell: one GTK window with one web view showing the page packaged
// into the program, and the bridge between that page and the program. Only
// this module touches GTK and WebKit, always on the main thread.
namespace vantora::app::shell {

// Identifier of the application; names its per-user configuration directory.
inline constexpr const char* kAppId = "dev.vantora.Vantora";
inline constexpr const char* kTitle = "Vantora";
inline constexpr int kWidth = 1280;  // initial inner size, logical pixels
inline constexpr int kHeight = 820;
inline constexpr int kMinWidth = 760;  // the window never gets smaller than this
inline constexpr int kMinHeight = 500;

// The scheme and host the packaged page is served from. The bridge exists
// only in pages loaded from here, and the view never navigates elsewhere.
inline constexpr const char* kScheme = "vantora";
inline constexpr const char* kPageOrigin = "vantora://app";
inline constexpr const char* kStartPage = "vantora://app/index.html";

// Every source is the page's own origin; styles may also be inline, images
// also data URLs; the page opens no network connection at all (the bridge is
// not a network connection), so it can reach neither the proxy nor the web.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Answers one command: JSON result text, or the error text for the page.
// Callable from any thread, exactly once.
using Reply = std::function<void(Result<std::string>)>;

struct Hooks {
  // On the main thread, once, before the window is created.
  // The emitter is callable from any thread; delivery happens on the main
  // thread, failures are ignored.
  std::function<void(Emit emit)> setup;
  // On the main thread, for every command the page sends.
  std::function<void(std::string command, boost::json::value args, Reply reply)> dispatch;
};

// The per-user configuration directory of kAppId; "." when there is none.
std::filesystem::path config_dir();

// Runs the shell until its window is closed and returns the exit status, or
// the reason the shell cannot run at all (no display, for instance).
Result<int> run(Hooks hooks);

// Asks the user for a file through the system's file dialog, to save to or
// to open, and calls `done` on the main thread with its path, or with
// nothing when the user cancels. Call on the main thread.
//
// Under automation only, kTestFileVariable names the file instead and no
// dialog opens: the real-window tests cannot drive a native dialog.
inline constexpr const char* kTestFileVariable = "VANTORA_TEST_FILE_CHOICE";
void choose_file(bool save, const std::string& suggested_name,
                 std::function<void(std::optional<std::string>)> done);

// Whether WebDriver automation of the view is allowed: only when the program
// was started by WebKitWebDriver, which sets WEBKIT_INSPECTOR_SERVER.
bool automation_requested();

}  // namespace vantora::app::shell
