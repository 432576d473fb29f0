#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "internal.hpp"
#include "webshell/gtk.hpp"
#include "webshell/relaunch.hpp"

namespace webshell::gtk {

Result<std::unique_ptr<NativeWindow>> make_window(WebKitWebContext* context, GdkPixbuf* icon,
                                                  const WindowConfig& config,
                                                  std::shared_ptr<WindowSink> sink);

namespace {

class GtkBackend final : public Backend {
 public:
  ~GtkBackend() override {
    // Process-wide GTK objects are left to the end of the process.
    drop_delayed();
  }

  Result<void> init(std::shared_ptr<const ShellContext> context) override {
    main_ = std::this_thread::get_id();
    // Through XWayland where an X display exists: Wayland lets no window choose its position or
    // stay above the others, which the islands and the panel need. Without one, whatever there is.
    gdk_set_allowed_backends("x11,*");
    if (!gtk_init_check(nullptr, nullptr))
      return platform::unexpected(std::string("could not open the display"));
    context_ = std::move(context);
    app_ = g_application_new(context_->identifier().c_str(), G_APPLICATION_DEFAULT_FLAGS);
    if (!app_) return platform::unexpected("invalid application identifier " + context_->identifier());
    auto data = user_data_dir();
    std::string base = data ? (*data / context_->identifier() / "webview").string() : "";
    // One persistent store for every webview: local storage is shared across pages and starts.
    WebKitWebsiteDataManager* manager =
        base.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", (base + "/data").c_str(),
                                              "base-cache-directory", (base + "/cache").c_str(), nullptr);
    web_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(web_, kScheme, &GtkBackend::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (auto icon = context_->default_window_icon();
        icon && icon->width && icon->height &&
        icon->rgba.size() == std::size_t(icon->width) * icon->height * 4) {
      icon_pixels_ = icon->rgba;
      icon_ = gdk_pixbuf_new_from_data(icon_pixels_.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon->width),
                                       int(icon->height), int(icon->width * 4), nullptr, nullptr);
    }
    return {};
  }

  int run(std::function<void()> ready, std::function<void()> reopen) override {
    ready_ = std::move(ready);
    reopen_ = std::move(reopen);
    g_signal_connect(app_, "activate", G_CALLBACK(&GtkBackend::on_activate), this);
    // SIGTERM (a logout, a service manager) ends the run as Quit does, so that the exit steps
    // run and nothing waiting to be saved is lost.
    const guint terminate = g_unix_signal_add(SIGTERM, &GtkBackend::on_terminate, this);
    int status = g_application_run(app_, 0, nullptr);
    g_source_remove(terminate);
    {
      std::lock_guard g(mutex_);
      accepting_ = false;
    }
    drop_delayed();
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard g(mutex_);
      dropped.swap(queue_);
    }
    // Outside the lock: a dropped task's captures may post or ask whether the loop still runs.
    dropped.clear();
    ready_ = nullptr;
    reopen_ = nullptr;
    if (!started_) return status;  // a second start: the first instance was activated
    return exit_code_.load();
  }

  void quit(int code) override {
    exit_code_ = code;
    {
      std::lock_guard g(mutex_);
      accepting_ = false;
    }
    if (held_) {
      held_ = false;
      g_application_release(app_);
    }
    g_application_quit(app_);
  }

  void post(std::function<void()> task) override {
    std::lock_guard g(mutex_);
    if (!accepting_) return;
    queue_.push_back(std::move(task));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::drain, this, nullptr);
    }
  }

  void post_after(std::chrono::nanoseconds delay, std::function<void()> task,
                  std::function<bool()>) override {
    const auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, std::chrono::nanoseconds(0)));
    GSource* source = g_timeout_source_new(guint(std::min<std::int64_t>(ms.count(), G_MAXUINT)));
    auto* held = new Delayed{std::move(task), this, source};
    g_source_set_callback(source, &GtkBackend::delayed, held, &GtkBackend::forget_delayed);
    {
      // Checked and attached under one lock, so the end of the run removes every source.
      std::lock_guard g(mutex_);
      if (accepting_) {
        delayed_.insert(held);
        // Safe from any thread; the default context is the one the loop runs.
        g_source_attach(source, g_main_context_default());
      } else {
        held->self = nullptr;
      }
    }
    g_source_unref(source);  // an unattached source goes here, with its task
  }

  // Removes the delayed tasks still waiting, so that none outlives this backend on the shared
  // default context.
  void drop_delayed() {
    std::vector<GSource*> sources;
    {
      std::lock_guard g(mutex_);
      for (auto* d : delayed_) sources.push_back(g_source_ref(d->source));
    }
    for (auto* source : sources) {
      g_source_destroy(source);
      g_source_unref(source);
    }
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }

  bool accepting() const override {
    std::lock_guard g(mutex_);
    return accepting_;
  }

  Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config,
                                                      std::shared_ptr<WindowSink> sink) override {
    return make_window(web_, icon_, config, std::move(sink));
  }

  Result<std::unique_ptr<NativeTray>> create_tray(const TrayConfig& config,
                                                  std::shared_ptr<TraySink> sink) override {
    return make_tray(config, std::move(sink));
  }

  Result<std::vector<Monitor>> monitors() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return platform::unexpected(std::string("no display"));
    std::vector<Monitor> out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      out.push_back(describe(gdk_display_get_monitor(display, i)));
    return out;
  }

  Result<std::optional<Monitor>> primary_monitor() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return platform::unexpected(std::string("no display"));
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(describe(m));
  }

  Result<std::filesystem::path> user_data_dir() override {
    const char* dir = g_get_user_data_dir();
    if (!dir || !*dir) return platform::unexpected(std::string("no per-user data directory"));
    return std::filesystem::path(dir);
  }

  void set_accessory(bool) override {
    // Windows leave the taskbar one by one (NativeWindow::set_skip_taskbar); GTK has no
    // application-wide switch.
  }

  void restart() override {
    // Give the bus name up and wait for the bus to have done it, so that the new start becomes
    // the running instance instead of activating this one.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", context_->identifier().c_str()), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    const auto why = relaunch();
    std::fprintf(stderr, "could not restart: %s\n", why.c_str());
  }

 private:
  static Monitor describe(GdkMonitor* m) {
    GdkRectangle geo, work;
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &work);
    const int s = gdk_monitor_get_scale_factor(m);
    Monitor out;
    if (const char* model = gdk_monitor_get_model(m)) out.name = model;
    out.scale_factor = s;
    out.position = {geo.x * s, geo.y * s};
    out.size = {std::uint32_t(geo.width * s), std::uint32_t(geo.height * s)};
    out.work_area = {{work.x * s, work.y * s},
                     {std::uint32_t(work.width * s), std::uint32_t(work.height * s)}};
    return out;
  }

  static void on_activate(GApplication*, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    if (!self->started_) {
      self->started_ = true;
      self->held_ = true;
      g_application_hold(self->app_);
      if (self->ready_) self->ready_();
    } else if (self->reopen_) {
      self->reopen_();
    }
  }

  static gboolean on_terminate(gpointer self_ptr) {
    static_cast<GtkBackend*>(self_ptr)->quit(0);
    return G_SOURCE_CONTINUE;
  }

  struct Delayed {
    std::function<void()> task;
    GtkBackend* self;
    GSource* source;
  };

  static void forget_delayed(gpointer p) {
    auto* d = static_cast<Delayed*>(p);
    if (d->self) {
      std::lock_guard g(d->self->mutex_);
      d->self->delayed_.erase(d);
    }
    delete d;
  }

  // A delayed task goes to the back of the queue, so it keeps the queue's order and its rules.
  static gboolean delayed(gpointer p) {
    auto* d = static_cast<Delayed*>(p);
    if (d->task) d->self->post(std::move(d->task));
    return G_SOURCE_REMOVE;
  }

  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    // Run what was queued when the drain began; later posts get the next turn, after pending
    // input and drawing.
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard g(self->mutex_);
      batch.swap(self->queue_);
    }
    while (!batch.empty()) {
      auto task = std::move(batch.front());
      batch.pop_front();
      // A task that throws is reported and the queue goes on: an exception must not cross
      // GLib's C frames, and the tasks after it still run.
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "a task on the main thread failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "a task on the main thread failed\n");
      }
    }
    std::lock_guard g(self->mutex_);
    if (self->queue_.empty() || !self->accepting_) {
      self->scheduled_ = false;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  static void serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    auto served = self->context_->serve(uri);
    if (!served) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(served->body.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [name, value] : served->headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_message_headers_set_content_type(headers, served->content_type.c_str(), nullptr);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  std::thread::id main_;
  std::shared_ptr<const ShellContext> context_;
  GApplication* app_ = nullptr;
  WebKitWebContext* web_ = nullptr;
  std::vector<std::uint8_t> icon_pixels_;
  GdkPixbuf* icon_ = nullptr;
  std::function<void()> ready_, reopen_;
  bool started_ = false, held_ = false;
  std::atomic<int> exit_code_{0};
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool accepting_ = true;
  std::set<Delayed*> delayed_;  // under mutex_
};

}  // namespace

std::shared_ptr<Backend> make_backend() { return std::make_shared<GtkBackend>(); }

}  // namespace webshell::gtk
