#include "gtk/gtk_shell.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "gtk/tray_icon.hpp"
#include "log/log.hpp"
#include "rt/assert.hpp"
#include "store/files.hpp"
#include "ui_assets/ui_assets.hpp"

namespace vesk::desktop {

// The PNG bytes are defined in another source. Without extern, a const at namespace scope would be
// private to this one.
extern const std::string_view kTrayPng;
extern const std::string_view kWindowIconPng;

namespace {

constexpr const char* kUiScheme = "vesk-ui";
constexpr const char* kUiOrigin = "vesk-ui://localhost";
constexpr const char* kWebViewFolder = "webview";
constexpr guint kReleaseDelayMs = 10000;

auto desktop_log() { return log::get(log::kDesktop); }

// Decodes a complete PNG in memory. The caller owns the returned reference; on null, error holds
// the reason.
GdkPixbuf* decode_png(std::string_view bytes, std::string& error) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* err = nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err) &&
      gdk_pixbuf_loader_close(loader, &err)) {
    // The loader only lends its picture, so a reference is taken before the loader goes away.
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    // GdkPixbuf wants a loader closed before its last reference is dropped, also after a failure.
    // Closing one that is already closed does nothing.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (err) {
    error = err->message;
    g_error_free(err);
  } else if (!pixbuf) {
    // Covers data that ends without an error and still yields no picture.
    error = "the image holds no picture";
  }
  g_object_unref(loader);
  return pixbuf;
}

// Hands back to the system the pages of program files (the web engine's libraries above all)
// that the shown window brought in: clean copies of files, which a later show reads again. Pages
// this process wrote stay.
void release_file_pages() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    void* from = nullptr;
    void* to = nullptr;
    char perms[5] = {};
    // "from-to perms offset dev inode path": only mappings of a file, not the heap or stacks.
    if (std::sscanf(line.c_str(), "%p-%p %4s", &from, &to, perms) != 3 || line.find(" /") == std::string::npos) {
      continue;
    }
    // Private mappings only: a shared one (dconf's settings, say) is another process's too.
    if (perms[3] != 'p' || line.find(" /dev/") != std::string::npos) continue;
    ::madvise(from, static_cast<std::size_t>(static_cast<char*>(to) - static_cast<char*>(from)), MADV_PAGEOUT);
  }
}

// Lets a std::function travel through GLib's untyped data pointer.
struct Job {
  std::function<void()> fn;
};

gboolean run_job(gpointer data) {
  auto* job = static_cast<Job*>(data);
  job->fn();
  // Makes the source run once. GLib then calls free_job(), which it also does for a source removed
  // before it ran, so the job is freed in one place.
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<Job*>(data); }

// May be called from any thread: the job is attached to the default main context, which the UI
// thread runs. It never runs inside this call, even on the UI thread. Default priority puts it
// level with ordinary events; the usual idle priority could hold it back while the loop is busy.
bool post_to_ui(std::function<void()> fn) {
  auto* job = new Job{std::move(fn)};
  return g_idle_add_full(G_PRIORITY_DEFAULT, run_job, job, free_job) != 0;
}

[[noreturn]] void end_process(int code) {
  // _exit skips stdio flushing, exit handlers and static destructors, so whatever is still
  // buffered has to be written here.
  if (auto l = log::get(log::kDesktop)) l->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached tasks may still run; nothing of the process is torn down under them.
  _exit(code);
}

class GtkShell final : public UiShell, public std::enable_shared_from_this<GtkShell> {
 public:
  // Made on the UI thread, which runs the event loop from then on.
  GtkShell(const AppHandle& app, GtkApplication* gapp)
      : app_(app), gapp_(gapp), ui_thread_(std::this_thread::get_id()) {}

  void create_window() {
    const auto& cfg = app_.lock()->config;
    std::string icon_error;
    if (GdkPixbuf* icon = decode_png(kWindowIconPng, icon_error)) {
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    } else {
      desktop_log()->warn("failed to load the default window icon from the application icon resource: {}", icon_error);
    }

    window_ = GTK_WINDOW(gtk_application_window_new(gapp_));
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, cfg.window.title.c_str());
    gtk_window_set_resizable(window_, cfg.window.resizable);
    if (cfg.window.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_NORMAL);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       if (auto app = static_cast<GtkShell*>(self)->app_.lock()) handle_close_request(*app);
                       return TRUE;  // the window is never destroyed
                     }),
                     this);

    page_uri_ = fmt::format("{}/{}", kUiOrigin, cfg.window.page);
  }

  // The web view and its WebKit processes (web content, network) live only while the window
  // shows: a companion that sits in the tray for weeks holds no web engine meanwhile. Each show
  // loads the page afresh, which reads the current state with get_state as it starts.
  void build_view() {
    auto app = app_.lock();
    if (!app || view_) return;
    const auto& cfg = app->config;
    // The web view's data (private browsing is off) in the program's own folders, beside its
    // settings and its cache, never in WebKit's default ~/.local/share and ~/.cache folders.
    std::filesystem::path data_dir, cache_dir;
    if (auto agent = app->agent()) {
      data_dir = agent->paths.config_dir / kWebViewFolder;
      cache_dir = agent->paths.cache_dir / kWebViewFolder;
    }
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
                                        "base-cache-directory", cache_dir.empty() ? nullptr : cache_dir.c_str(),
                                        nullptr);
    if (data_dir.empty()) {
      g_object_unref(data);
      data = webkit_website_data_manager_new_ephemeral();
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kUiScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kUiScheme);
    webkit_web_context_register_uri_scheme(context, kUiScheme, &GtkShell::serve, this, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "vesk", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::vesk", G_CALLBACK(&GtkShell::on_command), this);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // One small page of text needs no GL: drawn without it, the web process stays smaller.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                       if (e == WEBKIT_LOAD_FINISHED)
                         desktop_log()->debug("page loaded: {}", webkit_web_view_get_uri(v));
                     }),
                     nullptr);
    // Ctrl+scroll and the zoom keys: the page keeps its size.
    if (!cfg.window.zoom_hotkeys) {
      g_signal_connect(view_, "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEventScroll* e, gpointer) -> gboolean {
                         return (e->state & GDK_CONTROL_MASK) ? TRUE : FALSE;
                       }),
                       nullptr);
    }
    gtk_widget_set_size_request(GTK_WIDGET(view_), cfg.window.width, cfg.window.height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, page_uri_.c_str());
    desktop_log()->debug("web view built");
  }

  // Once the web engine has let go (its processes end, its last tasks run), and while the window
  // stays hidden: the freed heap and the pages of files that start-up or the view read.
  void release_pages_later() {
    const unsigned shown = shows_;
    std::weak_ptr<GtkShell> weak = weak_from_this();
    auto* job = new Job{[weak, shown] {
      auto self = weak.lock();
      if (!self || self->shows_ != shown || self->view_) return;
      malloc_trim(0);
      release_file_pages();
    }};
    g_timeout_add_full(G_PRIORITY_LOW, kReleaseDelayMs, run_job, job, free_job);
  }

  // Later, from the event loop: a hide may come from inside the view's own command handler.
  void drop_view_later() {
    const unsigned shown = shows_;
    std::weak_ptr<GtkShell> weak = weak_from_this();
    auto* job = new Job{[weak, shown] {
      auto self = weak.lock();
      if (!self || self->shows_ != shown || !self->view_) return;  // shown again meanwhile
      // The view holds the last reference to its context, which ends the WebKit processes.
      gtk_widget_destroy(GTK_WIDGET(self->view_));
      self->view_ = nullptr;
      desktop_log()->debug("web view dropped");
      self->release_pages_later();
    }};
    g_idle_add_full(G_PRIORITY_LOW, run_job, job, free_job);
  }

  bool has_main_window() override {
    VESK_ASSERT(on_ui_thread());
    return window_ != nullptr;
  }
  void show_main_window() override {
    VESK_ASSERT(on_ui_thread());
    if (!window_) return;
    ++shows_;
    build_view();
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }
  void hide_main_window() override {
    VESK_ASSERT(on_ui_thread());
    if (!window_) return;
    gtk_widget_hide(GTK_WIDGET(window_));
    drop_view_later();
  }
  bool post(std::function<void()> job) override { return post_to_ui(std::move(job)); }

  // Runs a script that hands the event to the page. The name is quoted here, but the payload goes
  // in as it stands and must already be JSON: event "done" with {"n":1} becomes __veskEmit("done",
  // {"n":1}). The guard in front drops the event when the page has no such function yet.
  void emit(std::string event, std::string payload) override {
    std::string quoted;
    json::write_string(quoted, event);
    std::string script = fmt::format("window.__veskEmit && window.__veskEmit({}, {})", quoted, payload);
    // A weak reference keeps a waiting job from prolonging the shell's life; if the shell is gone
    // by then, the event is dropped.
    std::weak_ptr<GtkShell> weak = weak_from_this();
    post_to_ui([weak, script = std::move(script)] {
      auto self = weak.lock();
      if (!self || !self->view_) return;
      webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  std::expected<void, std::string> create_tray(const MenuModel& menu) override {
    VESK_ASSERT(on_ui_thread());
    std::string error;
    GdkPixbuf* small = decode_png(kTrayPng, error);
    if (!small) return std::unexpected(fmt::format("the tray image can't be decoded: {}", error));
    GdkPixbuf* large = decode_png(kWindowIconPng, error);
    if (!large) large = GDK_PIXBUF(g_object_ref(small));
    std::weak_ptr<App> weak = app_;
    TrayIcon::Handlers handlers{[weak](TrayIconEvent event) {
                                  if (auto app = weak.lock()) handle_tray_icon_event(*app, event);
                                },
                                [weak](const std::string& id) {
                                  if (auto app = weak.lock()) handle_tray_menu_event(app, id);
                                }};
    std::chrono::milliseconds grace = std::chrono::seconds(1);
    if (auto app = app_.lock()) grace = app->timings.tray_host_grace;
    auto tray = TrayIcon::create(std::move(handlers), menu, small, large, grace);
    g_object_unref(small);
    g_object_unref(large);
    if (!tray) return std::unexpected(tray.error());
    tray_ = std::move(*tray);
    return {};
  }

  bool has_tray() override {
    VESK_ASSERT(on_ui_thread());
    return tray_ != nullptr;
  }

  // Differs from has_tray(): a tray can exist without being shown, and this is false in both that
  // case and the one without a tray.
  bool tray_shown() override {
    VESK_ASSERT(on_ui_thread());
    return tray_ && tray_->shown();
  }

  // Reports a missing tray as an error, while the title and tooltip setters below ignore it.
  std::expected<void, std::string> set_tray_menu(const MenuModel& model) override {
    VESK_ASSERT(on_ui_thread());
    if (!tray_) return std::unexpected("there is no tray icon");
    tray_->set_menu(model);
    return {};
  }

  void set_tray_title(const std::optional<std::string>& title) override {
    VESK_ASSERT(on_ui_thread());
    if (tray_) tray_->set_title(title);
  }
  void set_tray_tooltip(const std::string& tooltip) override {
    VESK_ASSERT(on_ui_thread());
    if (tray_) tray_->set_tooltip(tooltip);
  }

  // Ends the process at once on the calling thread, without waiting for posted jobs.
  void exit(int code) override { end_process(code); }

  // Copies the arguments on the calling thread and leaves the rest to the UI thread.
  void restart() override {
    std::vector<std::string> args;
    if (auto app = app_.lock()) args = app->args;
    post_to_ui([args] {
      if (auto l = log::get(log::kDesktop)) l->flush();
      std::fflush(stdout);
      std::fflush(stderr);
      // Control comes back only with an error text, so the lines after it are the failure path and
      // the process ends with code 1. Output is flushed beforehand because buffers would be lost
      // if the process were replaced.
      const std::string error = restart_program(args);
      desktop_log()->error("restart: {}", error);
      end_process(1);
    });
  }

  void start_installed(const std::string& program) override {
    std::vector<std::string> args;
    if (auto app = app_.lock()) args = app->args;
    post_to_ui([program, args] {
      desktop_log()->info("starting the installed update: {}", program);
      if (auto l = log::get(log::kDesktop)) l->flush();
      std::fflush(stdout);
      std::fflush(stderr);
      const std::string error = start_program_instead(program, args);
      desktop_log()->error("restart: {}", error);
      end_process(1);
    });
  }

 private:
  // Compares with the thread that constructed the shell.
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    // The window shows the program's own page only: every other address is refused.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!uri || !g_str_has_prefix(uri, "vesk-ui://localhost/")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // Answers one request from the bundled assets. Keys begin with a slash, and an empty path or "/"
  // means /index.html. An unknown key ends the request with a not-found error.
  static void serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const auto& assets = ui_assets::ui_asset_set();
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string key = path && *path ? path : "/";
    if (key == "/") key = "/index.html";
    auto bytes = assets.get(key);
    if (!bytes) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s isn't part of the page", key.c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    const std::string type(ui_assets::content_type(key, *bytes));
    const gsize size = bytes->size();
    // The bytes are copied because WebKit may read the stream after this function has returned;
    // the GBytes owns the copy, and the stream holds the GBytes.
    GBytes* data = g_bytes_new_take(g_memdup2(bytes->data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Only HTML files carry the policy. Of the hash sources listed for the file, those for
    // script-src are passed to page_policy(), which combines them with the configured policy.
    if (key.ends_with(".html")) {
      std::vector<std::string> sources;
      for (const auto& s : assets.hash_sources_for(key)) {
        if (s.directive == ui_assets::Directive::script_src) sources.emplace_back(s.text);
      }
      std::string csp;
      if (auto app = self->app_.lock()) csp = page_policy(app->config.csp, sources);
      soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    }
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    auto app = self->app_.lock();
    if (!app) {
      webkit_script_message_reply_return_error_message(reply, "the program is ending");
      return TRUE;
    }
    // Only the program's own page in a window the configuration names may call commands.
    const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    const auto& allowed = app->config.command_windows;
    const bool window_ok = std::find(allowed.begin(), allowed.end(), app->config.window.label) != allowed.end();
    if (!window_ok || !uri || !g_str_has_prefix(uri, "vesk-ui://localhost/")) {
      webkit_script_message_reply_return_error_message(reply, "this page may not call the program's commands");
      return TRUE;
    }
    gchar* text = jsc_value_to_json(message, 0);
    auto parsed = json::parse(text ? std::string_view(text) : std::string_view("null"));
    g_free(text);
    const json::Value* cmd = parsed && parsed->is_object() ? parsed->find("cmd") : nullptr;
    if (!cmd || !cmd->as_string()) {
      webkit_script_message_reply_return_error_message(reply, "a command call needs a command name");
      return TRUE;
    }
    CommandCall call;
    call.name = std::string(*cmd->as_string());
    const json::Value* args = parsed->find("args");
    call.args = args && args->is_object() ? *args : json::Value(json::Value::Object{});
    desktop_log()->debug("ui command {}", call.name);

    // Reply values are made in the message's own context (no script engine of this process's own).
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    struct Pending {
      JSCContext* js;
      WebKitScriptMessageReply* reply;
      ~Pending() {
        g_object_unref(js);
        webkit_script_message_reply_unref(reply);
      }
    };
    std::shared_ptr<Pending> pending(new Pending{js, reply});
    call.respond = [pending](CommandReply answer) {
      post_to_ui([pending, answer = std::move(answer)] {
        if (answer.value) {
          JSCValue* v = jsc_value_new_from_json(pending->js, answer.value->c_str());
          webkit_script_message_reply_return_value(pending->reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(pending->reply, answer.value.error().c_str());
        }
      });
    };
    const std::string name = call.name;
    if (!dispatch_command(app, std::move(call))) {
      webkit_script_message_reply_return_error_message(reply, command_not_found(name).c_str());
    }
    return TRUE;
  }

  std::weak_ptr<App> app_;
  GtkApplication* gapp_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;  // only while the window shows
  std::string page_uri_;
  unsigned shows_ = 0;
  std::thread::id ui_thread_;
  std::unique_ptr<TrayIcon> tray_;
};

}  // namespace

std::shared_ptr<UiShell> make_gtk_shell(const AppHandle& app, void* gtk_application) {
  auto shell = std::make_shared<GtkShell>(app, static_cast<GtkApplication*>(gtk_application));
  shell->create_window();
  shell->release_pages_later();  // what start-up read, unless the window shows at once
  return shell;
}

namespace {

// Whether the notification server reads the body as markup (most do; the rest show it as is).
bool body_is_markup() {
  bool markup = false;
  // The list and its strings belong to the caller and are freed together below. An empty list
  // leaves the answer false, so the body is then sent unescaped.
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c; c = c->next) markup = markup || g_strcmp0(static_cast<char*>(c->data), "body-markup") == 0;
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

// Can be called from any thread, as the texts are copied into a posted job. Without an initialised
// libnotify the notification is dropped silently.
void show_notification(const std::string& title, const std::string& body) {
  post_to_ui([title, body] {
    if (!notify_is_initted()) return;
    // A file or printer name such as "Bracket <v2> & lid" is text, not markup.
    std::string text = body;
    // Escaping depends on the server: one that reads markup needs "Bracket &lt;v2&gt; &amp; lid",
    // while another would show those entities literally.
    if (body_is_markup()) {
      gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
      text = escaped;
      g_free(escaped);
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(), nullptr);
    // The program's mark, also where no icon theme holds it (a build tree, an AppImage).
    static GdkPixbuf* image = [] {
      std::string error;
      return decode_png(kWindowIconPng, error);
    }();
    if (image) notify_notification_set_image_from_pixbuf(n, image);
    // Names the program's desktop file, by which the server can tie the notification to the
    // application.
    notify_notification_set_hint_string(n, "desktop-entry", "quillforge-vesk");
    notify_notification_show(n, nullptr);
    // Drops only the local object; the notification stays on screen, as the server has it by now.
    g_object_unref(n);
  });
}

}  // namespace vesk::desktop
