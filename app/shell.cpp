/*
 * Hosts the packaged page in a GTK window that holds a WebKit view. The page's files are served
 * from embedded tables through a custom URI scheme. Commands the page posts are parsed and passed
 * to Hooks::dispatch together with a reply callback, and events go back to the page as scripts
 * evaluated in the view. All state lives in one Shell reached through g_shell, which run sets
 * before the application starts. Startup builds the web context and the content manager, activate
 * builds the window and view, and SIGINT or SIGTERM quits. Replies and events are handed to the
 * main loop before they touch WebKit.
 */
#include "shell.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>
#include <boost/json/parse.hpp>

#include "embedded.hpp"
#include "frame_pool.hpp"
#include "json/writer.hpp"

namespace vantora::embedded {
extern const EmbeddedFile ui_assets[];
extern const std::size_t ui_assets_count;
extern const EmbeddedFile shell_scripts[];
extern const std::size_t shell_scripts_count;
}  // namespace vantora::embedded

namespace vantora::app::shell {

namespace {

using embedded::EmbeddedFile;

// Name under which the page posts commands (window.webkit.messageHandlers.NAME).
constexpr const char* kHandlerName = "vantora";

// Everything the shell keeps while it runs. Touched only on the main thread.
struct Shell {
  // The caller's callbacks: dispatch receives every accepted command, and setup receives emit once
  // at startup.
  Hooks hooks;
  // Set from automation_requested. It turns on WebDriver control and lets choose_file answer from
  // kTestFileVariable.
  bool automation = false;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;  // null once the window is gone
};

// Points at run's local Shell. The GTK and WebKit callbacks are connected with no user data, so
// they reach the state through this pointer.
Shell* g_shell = nullptr;

// A linear scan by exact name. Returns null when no file matches.
const EmbeddedFile* find_file(const EmbeddedFile* files, std::size_t count, std::string_view name) {
  for (std::size_t i = 0; i < count; ++i) {
    if (name == files[i].name) return &files[i];
  }
  return nullptr;
}

// Chooses the type from the name's suffix only. Any other suffix is served as
// application/octet-stream.
const char* content_type_of(std::string_view name) {
  auto ends_with = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

// True for URIs of the packaged page: vantora://app/...
bool is_packaged_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string_view origin(kPageOrigin);
  // The origin must be followed directly by '/'. The bare origin, or the origin followed by any
  // other character, does not count as packaged.
  return u.starts_with(origin) && u.size() > origin.size() && u[origin.size()] == '/';
}

// ---- Page assets ---------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const EmbeddedFile* file = nullptr;
  // Only GET, or a request with no method, is looked up. Any other method falls through to the
  // not-found error.
  if (is_packaged_uri(uri) && (method == nullptr || std::strcmp(method, "GET") == 0)) {
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    // Leading slashes are stripped, so "//app.js" finds "app.js", and an empty path serves
    // index.html.
    while (path.starts_with('/'))
      path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    file = find_file(embedded::ui_assets, embedded::ui_assets_count, path);
  }
  if (file == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads the embedded bytes in place. No destroy function is given, because the stream
  // does not own that memory.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(file->data, static_cast<gssize>(file->size), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type_of(file->name));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers given, WebKit takes the content type from them.
  soup_message_headers_set_content_type(headers, content_type_of(file->name), nullptr);
  // no-store makes every load read the packaged bytes again. nosniff keeps the browser to the
  // declared content type.
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops this function's own references once the response has been handed to the request.
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- Commands from the page ----------------------------------------------

// The answer to one command, delivered on the main thread. The page's bridge
// reads {"ok":true,"value":...} or {"ok":false,"error":"..."}.
struct PendingReply {
  // Both references are taken in make_reply and released in deliver_reply.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Result<std::string> result;
};

gboolean deliver_reply(gpointer data) {
  // Takes ownership of the PendingReply that the make_reply callback allocated.
  std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
  std::string envelope;
  if (p->result) {
    // The value is inserted as raw text, so a successful result must already be JSON: "42" becomes
    // {"ok":true,"value":42}. The error message is escaped as a JSON string.
    envelope = "{\"ok\":true,\"value\":" + p->result.value() + "}";
  } else {
    envelope = "{\"ok\":false,\"error\":";
    json::append_string(envelope, p->result.error().message);
    envelope += "}";
  }
  JSCValue* value = jsc_value_new_string(p->context, envelope.c_str());
  webkit_script_message_reply_return_value(p->reply, value);
  g_object_unref(value);
  // Releases the references that make_reply took, which kept the reply alive after on_command
  // returned.
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  return G_SOURCE_REMOVE;
}

// Takes references so the reply can be answered after on_command returns. The returned callback
// can be called from any thread, because g_main_context_invoke moves the delivery onto the main
// context.
Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  return [reply, context](Result<std::string> result) {
    auto* p = new PendingReply{reply, context, std::move(result)};
    // Runs at once when already on the main thread, else queued for it.
    g_main_context_invoke(nullptr, deliver_reply, p);
  };
}

gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
  // The reply is built first so that every rejection below is sent in the same envelope as a real
  // answer.
  Reply answer = make_reply(reply, jsc_value_get_context(message));
  // Only the packaged page may command the program.
  if (g_shell->view == nullptr || !is_packaged_uri(webkit_web_view_get_uri(g_shell->view))) {
    answer(Error{"commands are only accepted from the application's own page"});
    // Returning TRUE tells WebKit this handler answers the message through the reply it holds.
    return TRUE;
  }
  if (!jsc_value_is_string(message)) {
    answer(Error{"malformed command message"});
    return TRUE;
  }
  char* text = jsc_value_to_string(message);
  boost::system::error_code ec;
  // Parsing with an error code turns bad JSON into ec instead of an exception.
  boost::json::value parsed = boost::json::parse(text, ec);
  g_free(text);
  // The message must be a JSON object with a string "command". "args" is optional and defaults to
  // an empty object, so {"command":"list"} becomes dispatch("list", {}).
  const boost::json::object* obj = ec ? nullptr : parsed.if_object();
  const boost::json::value* command = obj ? obj->if_contains("command") : nullptr;
  if (command == nullptr || !command->is_string()) {
    answer(Error{"malformed command message"});
    return TRUE;
  }
  const boost::json::value* args = obj->if_contains("args");
  boost::json::value arguments = args ? *args : boost::json::value(boost::json::object());
  // dispatch takes the reply callback and may answer at once or later.
  g_shell->hooks.dispatch(std::string(command->get_string()), std::move(arguments),
                          std::move(answer));
  return TRUE;
}

// ---- Events to the page --------------------------------------------------

struct PendingEvent {
  std::string script;
};

gboolean deliver_event(gpointer data) {
  std::unique_ptr<PendingEvent> p(static_cast<PendingEvent*>(data));
  // An event is dropped when the view is gone or has left the packaged page.
  if (g_shell == nullptr || g_shell->view == nullptr) return G_SOURCE_REMOVE;
  if (!is_packaged_uri(webkit_web_view_get_uri(g_shell->view))) return G_SOURCE_REMOVE;
  // Runs the script without waiting: no cancellable, callback or result is used.
  webkit_web_view_evaluate_javascript(g_shell->view, p->script.data(),
                                      static_cast<gssize>(p->script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

// Can be called from any thread, because the script only reaches the view through deliver_event on
// the main context.
void emit(std::string_view event, std::string payload_json) {
  // The payload travels as one string for JSON.parse: the web process's
  // script engine reads a large batch that way in well under half the time
  // it takes to compile the same text as an object literal.
  auto* p = new PendingEvent;
  // The reserve covers the payload, an eighth more for escape characters, the event name and the
  // fixed text around them.
  p->script.reserve(payload_json.size() + payload_json.size() / 8 + event.size() + 96);
  // The && guard makes the script do nothing until the page defines __vantoraDeliver. Event "x"
  // with payload {"a":1} becomes
  // window.__vantoraDeliver&&window.__vantoraDeliver("x",JSON.parse("{\"a\":1}"));
  p->script = "window.__vantoraDeliver&&window.__vantoraDeliver(";
  json::append_string(p->script, event);
  p->script += ",JSON.parse(";
  json::append_string(p->script, payload_json);
  p->script += "));";
  g_main_context_invoke(nullptr, deliver_event, p);
}

// ---- Navigation ----------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Navigation is allowed only to packaged URIs, and new windows are always refused. Returning
  // FALSE leaves every other decision type to WebKit's default handling.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      if (is_packaged_uri(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Returning null means the page can never open a second view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// ---- Automation (WebDriver) ----------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  // A WebDriver session drives the existing view instead of a new one.
  return g_shell->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kTitle);
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

// ---- Application ---------------------------------------------------------

// The page (window.close()) or a WebDriver session that ends asks the view
// to close: the window goes with it, and with the last window the process.
void on_view_close(WebKitWebView*, gpointer) {
  // The close request is ignored once the window has already been destroyed.
  if (g_shell->window != nullptr) gtk_window_destroy(g_shell->window);
}

// Clearing both fields lets on_command, deliver_event, on_activate and choose_file see that the
// window is gone.
void on_view_destroyed(GtkWidget*, gpointer) {
  g_shell->view = nullptr;
  g_shell->window = nullptr;
}

// Runs once, before activate. It sets up the context and content manager that every view created
// later shares.
void on_startup(GApplication*, gpointer) {
  Shell& s = *g_shell;
  s.context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(s.context, kScheme, serve_asset, nullptr, nullptr);
  // Marking the scheme as secure lets the packaged page be treated as a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(s.context), kScheme);
  if (s.automation) {
    webkit_web_context_set_automation_allowed(s.context, TRUE);
    g_signal_connect(s.context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  s.content = webkit_user_content_manager_new();
  const EmbeddedFile* bridge =
      find_file(embedded::shell_scripts, embedded::shell_scripts_count, "bridge.js");
  const std::string allow = std::string(kPageOrigin) + "/*";
  const char* const allow_list[] = {allow.c_str(), nullptr};
  // The bridge script is injected at document start, in the top frame only, and only into pages
  // under the packaged origin.
  WebKitUserScript* script =
      webkit_user_script_new(bridge->data, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(s.content, script);
  webkit_user_script_unref(script);
  // The signal detail "::vantora" must match kHandlerName, or no command reaches on_command.
  g_signal_connect(s.content, "script-message-with-reply-received::vantora", G_CALLBACK(on_command),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(s.content, kHandlerName,
                                                                         nullptr);

  // Hands emit to the caller so it can send events to the page from then on.
  if (s.hooks.setup) s.hooks.setup(emit);
}

void on_activate(GApplication* app, gpointer) {
  Shell& s = *g_shell;
  // A second activation brings the existing window to the front instead of creating another.
  if (s.window != nullptr) {
    gtk_window_present(s.window);
    return;
  }
  GtkWidget* window = gtk_application_window_new(GTK_APPLICATION(app));
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);

  // The view shares the context and content manager built at startup, which gives it the scheme,
  // the bridge and the command handler.
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,                                        //
                                   "web-context", s.context,                                    //
                                   "user-content-manager", s.content,                           //
                                   "is-controlled-by-automation", s.automation ? TRUE : FALSE,  //
                                   nullptr));
  gtk_widget_set_size_request(GTK_WIDGET(view), kMinWidth, kMinHeight);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), nullptr);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));

  s.window = GTK_WINDOW(window);
  s.view = view;
  keep_frame_upload_pool(gtk_widget_get_display(window));
  // The start page has to be a packaged URI, because on_decide_policy refuses every other
  // navigation.
  webkit_web_view_load_uri(view, kStartPage);
  gtk_window_present(GTK_WINDOW(window));
}

// ---- File dialogs --------------------------------------------------------

struct FileChoice {
  std::function<void(std::optional<std::string>)> done;
};

void on_file_chosen(GtkNativeDialog* dialog, int response, gpointer data) {
  // Takes ownership of the FileChoice that choose_file allocated.
  std::unique_ptr<FileChoice> choice(static_cast<FileChoice*>(data));
  std::optional<std::string> path;
  // Cancelling or closing the dialog leaves path empty. So does a chosen file that has no local
  // path.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (char* p = g_file_get_path(file)) {
        path = p;
        g_free(p);
      }
      g_object_unref(file);
    }
  }
  // The dialog is destroyed and its reference dropped before done runs, so done may open a new
  // dialog.
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
  choice->done(std::move(path));
}

}  // namespace

void choose_file(bool save, const std::string& suggested_name,
                 std::function<void(std::optional<std::string>)> done) {
  // Under automation, a non-empty kTestFileVariable answers both open and save at once, with no
  // dialog shown.
  if (g_shell != nullptr && g_shell->automation) {
    if (const char* path = std::getenv(kTestFileVariable); path != nullptr && *path != '\0') {
      done(std::string(path));
      return;
    }
  }
  // With no window the dialog has no parent.
  GtkWindow* parent = g_shell != nullptr ? g_shell->window : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      save ? "Save" : "Open a saved session", parent,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, save ? "_Save" : "_Open",
      "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (save && !suggested_name.empty()) {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name.c_str());
  }
  // The FileChoice lives on the heap until on_file_chosen frees it.
  auto* choice = new FileChoice{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_chosen), choice);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::filesystem::path config_dir() {
  const char* base = g_get_user_config_dir();
  // A missing or empty user config directory falls back to the current directory.
  if (base == nullptr || *base == '\0') return ".";
  return std::filesystem::path(base) / kAppId;
}

bool automation_requested() {
  // The variable only has to exist: an empty value also turns on automation.
  return std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
}

namespace {
gboolean on_quit_signal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  // G_SOURCE_CONTINUE keeps the handler installed, so a later signal quits again.
  return G_SOURCE_CONTINUE;
}
}  // namespace

Result<int> run(Hooks hooks) {
  if (!gtk_init_check()) return Error{"cannot open the display"};

  Shell shell;
  shell.hooks = std::move(hooks);
  shell.automation = automation_requested();
  // Set before any application signal can fire, because every callback reads the state through
  // g_shell.
  g_shell = &shell;

  // NON_UNIQUE makes each launch run its own instance instead of handing off to one that is
  // already running.
  GtkApplication* app = gtk_application_new(kAppId, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  // SIGTERM and SIGINT close the window as its close button does, so the
  // exit path runs.
  for (int sig : {SIGTERM, SIGINT})
    g_unix_signal_add(sig, on_quit_signal, app);
  // No arguments are passed, so GTK never sees the program's command line.
  int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  return status;
}

}  // namespace vantora::app::shell
