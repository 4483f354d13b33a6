#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vantora::app {

// Sends a named event with its JSON payload (text) to the page. The window's
// emitter is callable from any thread and delivers on the main thread; the
// pump and the tests hand their own.
using Emit = std::function<void(std::string_view event, std::string payload_json)>;

}  // namespace vantora::app
