// A GTK window holding one WebKit webview, with the page bridge and the navigation rules.

#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "platform/clock.hpp"

// Last: Xlib's macros (None, Bool, Status...) reach no header of ours.
#include <gdk/gdkx.h>

namespace webshell::gtk {

namespace {

constexpr const char* kHandler = "__lm_bridge";
// How long a window waits for the picture of its page before it maps without one: a picture takes
// a few milliseconds, more while the page's process is busy, and the page's own first frame
// would come no sooner. Only a page's process that has stopped answering should outlast it.
constexpr guint kPictureWaitMs = 3000;

std::atomic<std::uint64_t> shown_without_picture{0};
// After this the picture gives way to any drawing of the page, not only to one that shows what
// it shows (the page may have changed meanwhile); never to a frame that holds only the background.
constexpr guint kPictureHoldMs = 1500;

std::string css_color(const Rgba& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "rgba(%u,%u,%u,%.4f)", c.r, c.g, c.b, c.a / 255.0);
  return buf;
}

class GtkWindowImpl final : public NativeWindow {
 public:
  GtkWindowImpl(WebKitWebContext* context, GdkPixbuf* icon, const WindowConfig& config,
                std::shared_ptr<WindowSink> sink)
      : config_(config), sink_(std::move(sink)) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    if (icon) gtk_window_set_icon(window_, icon);
    content_ = webkit_user_content_manager_new();
    webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content_, nullptr));
    setup_window();
    setup_scripts();
    connect_signals();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));
    gtk_widget_show(GTK_WIDGET(webview_));
    const std::string url = std::string(kOrigin) + "/" +
                            (config_.page.rfind('/', 0) == 0 ? config_.page.substr(1) : config_.page);
    webkit_web_view_load_uri(webview_, url.c_str());
    if (config_.visible)
      show();
    else
      lay_out_hidden();
  }

  ~GtkWindowImpl() override {
    if (fade_timer_) g_source_remove(fade_timer_);
    stop_reveal_wait();
    drop_picture();
    g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(GTK_WIDGET(window_)), this);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(webview_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler(content_, kHandler);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
    g_object_unref(content_);
  }

  // A hidden page draws nothing, and once its window maps WebKit takes a while to draw it whole
  // (its first frames may hold only the page's background): X would show the window's bare
  // backdrop (black where it is transparent) or an empty page until then. So the window maps with
  // a picture of its page, taken while hidden, over the webview until the page's own frames
  // show the same.
  void show() override {
    if (revealing_ || gtk_widget_get_visible(GTK_WIDGET(window_))) return;
    revealing_ = true;
    lay_out_hidden();
    reveal_cancel_ = g_cancellable_new();
    auto* ask = new PictureAsk{this, G_CANCELLABLE(g_object_ref(reveal_cancel_))};
    webkit_web_view_get_snapshot(webview_, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, reveal_cancel_,
                                 &GtkWindowImpl::on_picture, ask);
    reveal_timer_ = g_timeout_add(kPictureWaitMs, &GtkWindowImpl::on_picture_late, this);
  }
  void hide() override {
    if (revealing_) {
      stop_reveal_wait();
      revealing_ = raise_on_reveal_ = present_on_reveal_ = false;
    }
    fade_on_reveal_.reset();
    drop_picture();
    gtk_widget_hide(GTK_WIDGET(window_));
  }
  void unminimize() override { gtk_window_deiconify(window_); }
  void focus() override {
    // Presenting or raising maps the window: that follows its picture.
    if (!revealing_ && !gtk_widget_get_visible(GTK_WIDGET(window_))) show();
    if (revealing_) {
      (config_.accepts_focus ? present_on_reveal_ : raise_on_reveal_) = true;
      return;
    }
    if (config_.accepts_focus) {
      gtk_window_present(window_);
      return;
    }
    // Raised and shown, never activated: activating asks the window manager for the focus.
    show();
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_raise(gdk);
  }
  void set_position(const Position& p) override {
    const auto l = to_logical(p, scale_factor());
    gtk_window_move(window_, int(std::lround(l.x)), int(std::lround(l.y)));
  }
  void set_size(const Size& s) override {
    const auto l = to_logical(s, scale_factor());
    const int w = int(std::lround(l.width)), h = int(std::lround(l.height));
    if (pinned()) {
      pin_size(w, h);
    } else if (!config_.resizable) {
      gtk_widget_set_size_request(GTK_WIDGET(webview_), w, h);
    }
    gtk_window_resize(window_, w, h);
    lay_out_hidden();
  }
  void start_dragging() override {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
  }
  void set_skip_taskbar(bool skip) override {
    gtk_window_set_skip_taskbar_hint(window_, skip);
    gtk_window_set_skip_pager_hint(window_, skip);
  }
  void set_accepts_focus(bool accepts) override {
    if (config_.accepts_focus == accepts) return;
    config_.accepts_focus = accepts;
    focus_on_map_ = accepts;
    // A focus waiting for the picture becomes a raise: the window takes none now.
    if (!accepts && std::exchange(present_on_reveal_, false)) raise_on_reveal_ = true;
    // WM_HINTS follows at once; WM_TAKE_FOCUS as on_realize_without_input leaves it, also for an X
    // window made later.
    gtk_window_set_accept_focus(window_, accepts);
    if (!focus_model_hooked_) {
      g_signal_connect_after(window_, "realize", G_CALLBACK(&GtkWindowImpl::on_realize_focus_model), this);
      focus_model_hooked_ = true;
    }
    offer_take_focus(GTK_WIDGET(window_), accepts);
  }
  // A window that waits for the picture of its page counts as shown.
  bool is_visible() override { return revealing_ || gtk_widget_get_visible(GTK_WIDGET(window_)); }
  double scale_factor() override { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }
  PhysicalSize outer_size() override {
    const int s = int(scale_factor());
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk && gtk_widget_get_visible(GTK_WIDGET(window_))) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gdk, &r);
      return {std::uint32_t(r.width * s), std::uint32_t(r.height * s)};
    }
    return inner_size();
  }
  PhysicalSize inner_size() override {
    const int s = int(scale_factor());
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return {std::uint32_t(w * s), std::uint32_t(h * s)};
  }
  PhysicalPosition outer_position() override {
    const int s = int(scale_factor());
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return {x * s, y * s};
  }
  // Read as WebKit reads it for the pages' prefers-color-scheme, so that what the window paints
  // before its page agrees with the page.
  Theme theme() override {
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window_));
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
                 nullptr);
    const char* forced = g_getenv("GTK_THEME");
    bool dark = prefer_dark;
    if (!dark && forced)
      dark = g_str_has_suffix(forced, "-dark") || g_str_has_suffix(forced, "-Dark") ||
             g_str_has_suffix(forced, ":dark");
    else if (!dark && name)
      dark = g_str_has_suffix(name, "-dark") || g_str_has_suffix(name, "-Dark");
    g_free(name);
    return dark ? Theme::Dark : Theme::Light;
  }
  void* native_handle() override { return window_; }

  void deliver_event(const std::string& event, const Json& payload) override {
    eval("window.__LM_BRIDGE && window.__LM_BRIDGE.__dispatch(" + Json(event).dump() + ", " + payload.dump() +
         ");");
  }
  void eval(const std::string& script) override {
    // Scripts and events go to the application's own pages only.
    const char* uri = webkit_web_view_get_uri(webview_);
    if (!uri || !is_own_origin(uri)) return;
    webkit_web_view_evaluate_javascript(webview_, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void shape(double width, double height, std::optional<double> caret) override {
    auto outline = panel_outline(width, height, caret);
    if (outline.empty()) return;
    if (!surface_) {
      if (!fill_hooked_)
        g_signal_connect(window_, "draw", G_CALLBACK(&GtkWindowImpl::on_draw_backdrop), this);
      g_signal_connect_after(window_, "draw", G_CALLBACK(&GtkWindowImpl::on_draw), this);
      g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(window_)), "composited-changed",
                       G_CALLBACK(&GtkWindowImpl::on_composited_changed), this);
      surface_ = true;
    }
    paint_surface();
    outline_ = std::move(outline);
    outline_width_ = width;
    outline_height_ = height;
    shadow_ = true;  // the shadow follows the outline; X draws none of its own
    apply_shape();
    gtk_widget_queue_draw(GTK_WIDGET(window_));
  }

  void fade(double alpha, double seconds) override {
    if (fade_timer_) {
      g_source_remove(fade_timer_);
      fade_timer_ = 0;
    }
    // A fade asked for before the window is on screen runs once it is.
    if ((revealing_ || !gtk_widget_get_visible(GTK_WIDGET(window_))) && seconds > 0) {
      fade_on_reveal_ = std::make_pair(alpha, seconds);
      return;
    }
    fade_on_reveal_.reset();
    // Without a compositor opacity has no effect, so there is nothing to animate.
    if (seconds <= 0 || !composited()) {
      gtk_widget_set_opacity(GTK_WIDGET(window_), alpha);
      return;
    }
    fade_from_ = gtk_widget_get_opacity(GTK_WIDGET(window_));
    fade_to_ = alpha;
    fade_start_ = platform::clock()->now();
    fade_length_ = std::chrono::duration_cast<platform::Nanos>(std::chrono::duration<double>(seconds));
    fade_timer_ = g_timeout_add(16, &GtkWindowImpl::on_fade_step, this);
  }

  void surface(const Rgba& fill, double radius) override {
    fill_ = fill;
    fill_radius_ = std::isfinite(radius) && radius > 0 ? radius : 0;
    if (!fill_hooked_) {
      // Under a compositor what the page leaves transparent must be cleared each frame, or the
      // window's unpainted buffer shows as a dark box around the card.
      if (!surface_) g_signal_connect(window_, "draw", G_CALLBACK(&GtkWindowImpl::on_draw_backdrop), this);
      g_signal_connect(window_, "size-allocate", G_CALLBACK(&GtkWindowImpl::on_fill_allocate), this);
      g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(window_)), "composited-changed",
                       G_CALLBACK(&GtkWindowImpl::on_fill_composited), this);
      fill_hooked_ = true;
    }
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    apply_fill(w, h);
  }

  void float_at_level(int level) override {
    // X knows one level above ordinary windows; the number is kept for what asks.
    level_ = level;
    gtk_window_set_keep_above(window_, TRUE);
    gtk_window_stick(window_);
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
    gtk_window_set_skip_pager_hint(window_, TRUE);
  }

 private:
  void setup_window() {
    // A hidden title is only not drawn: the window manager, the task list and tools still name
    // the window by it.
    gtk_window_set_title(window_, config_.title.c_str());
    if (config_.inner_size)
      gtk_window_set_default_size(window_, int(std::lround(config_.inner_size->width)),
                                  int(std::lround(config_.inner_size->height)));
    if (pinned()) {
      // GTK sizes a window it marks unresizable from its child's natural size, and a webview's is
      // its page's contents, which are never shorter than the window: such a window would shrink
      // only when WebKit's report of the contents came in before the resize. Held by equal
      // minimum and maximum sizes instead, the window takes exactly the size it is given.
      gtk_window_set_resizable(window_, TRUE);
      if (config_.inner_size)
        pin_size(int(std::lround(config_.inner_size->width)), int(std::lround(config_.inner_size->height)));
    } else {
      if (!config_.resizable && config_.inner_size)
        gtk_widget_set_size_request(GTK_WIDGET(webview_), int(std::lround(config_.inner_size->width)),
                                    int(std::lround(config_.inner_size->height)));
      gtk_window_set_resizable(window_, config_.resizable);
    }
    gtk_window_set_decorated(window_, config_.decorations);
    gtk_window_set_deletable(window_, config_.closable);
    gtk_window_set_keep_above(window_, config_.always_on_top);
    if (config_.visible_on_all_workspaces) gtk_window_stick(window_);
    focus_on_map_ = config_.focused && config_.accepts_focus;
    gtk_window_set_focus_on_map(window_, focus_on_map_);
    if (!config_.accepts_focus) {
      // WM_HINTS input False; the protocols lose WM_TAKE_FOCUS once the X window exists.
      gtk_window_set_accept_focus(window_, FALSE);
      gtk_window_set_skip_taskbar_hint(window_, TRUE);
      gtk_window_set_skip_pager_hint(window_, TRUE);
      g_signal_connect_after(window_, "realize", G_CALLBACK(&GtkWindowImpl::on_realize_without_input), this);
    }
    if (config_.position) {
      gtk_window_move(window_, int(std::lround(config_.position->x)), int(std::lround(config_.position->y)));
    } else if (config_.center) {
      gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    }
    if (config_.decorations &&
        (config_.hidden_title || config_.title_bar == WindowConfig::TitleBar::Transparent)) {
      // No title text; the window buttons stay.
      GtkWidget* bar = gtk_header_bar_new();
      gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
      // GTK names the window after its header bar's title: the bar keeps the title and shows an
      // empty box in its place.
      gtk_header_bar_set_title(GTK_HEADER_BAR(bar), config_.title.c_str());
      gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
      gtk_window_set_titlebar(window_, bar);
      gtk_widget_show(bar);
    }
    if (!config_.maximizable) gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_DIALOG);
    if (config_.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
        gtk_widget_set_visual(GTK_WIDGET(window_), visual);
      gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
      g_signal_connect_after(window_, "realize", G_CALLBACK(&GtkWindowImpl::on_realize_backdrop), this);
      GdkRGBA clear = {0, 0, 0, 0};
      webkit_web_view_set_background_color(webview_, &clear);
    }
    if (config_.background_color) {
      const auto& c = *config_.background_color;
      GdkRGBA rgba = {c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
      webkit_web_view_set_background_color(webview_, &rgba);
      GtkCssProvider* css = gtk_css_provider_new();
      const std::string rule = "window { background-color: " + css_color(c) + "; }";
      gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                     GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(css);
    }
    WebKitSettings* settings = webkit_web_view_get_settings(webview_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  }

  void setup_scripts() {
    const std::string allow = std::string(kOrigin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    auto add = [&](const std::string& source) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
      webkit_user_content_manager_add_script(content_, script);
      webkit_user_script_unref(script);
    };
    add(bridge_script());
    // Whether the page's transparent pixels show what is behind the window.
    if (config_.transparent)
      add(std::string("window.__LM_SURFACE = '") +
          (gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window_))) ? "clear" : "opaque") + "';");
    for (auto& s : config_.init_scripts) add(s);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandler, nullptr);
  }

  void connect_signals() {
    g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                     G_CALLBACK(&GtkWindowImpl::on_message), this);
    g_signal_connect(webview_, "decide-policy", G_CALLBACK(&GtkWindowImpl::on_decide_policy), this);
    g_signal_connect(webview_, "create", G_CALLBACK(&GtkWindowImpl::on_create), this);
    g_signal_connect_after(webview_, "draw", G_CALLBACK(&GtkWindowImpl::on_draw_picture), this);
    g_signal_connect(webview_, "load-changed", G_CALLBACK(&GtkWindowImpl::on_load_changed), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWindowImpl::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWindowImpl::on_focus_out), this);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // Answers the page once; the JS side turns {"ok":false} into a rejection with the text.
    auto answer = [reply, js](bool ok, const std::string& body) {
      const std::string text =
          ok ? "{\"ok\":true,\"value\":" + body + "}" : Json{{"ok", false}, {"error", body}}.dump();
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    };
    struct Release {
      WebKitScriptMessageReply* reply;
      JSCContext* js;
      ~Release() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      }
    };
    std::shared_ptr<Release> release(new Release{reply, js});
    auto reply_fn = [answer, release](bool ok, const std::string& body) { answer(ok, body); };

    Result<BridgeMessage> message = platform::unexpected(std::string("malformed bridge message"));
    if (jsc_value_is_string(value)) {
      // Read whole, with its length: a NUL inside the text is the reader's to refuse.
      GBytes* bytes = jsc_value_to_string_as_bytes(value);
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      message = read_bridge_message(std::string_view(data ? data : "", size));
      g_bytes_unref(bytes);
    }
    if (!message) {
      reply_fn(false, message.error());
      return TRUE;
    }
    const char* uri = webkit_web_view_get_uri(self->webview_);
    self->sink_->invoke(uri ? uri : "", message->command, std::move(message->args), reply_fn);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      if (!uri || !is_own_origin(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_STARTED)
      self->sink_->page_load({PageLoadEvent::Stage::Started, uri ? uri : ""});
    else if (event == WEBKIT_LOAD_FINISHED)
      self->sink_->page_load({PageLoadEvent::Stage::Finished, uri ? uri : ""});
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    WindowEvent e;
    e.kind = WindowEvent::Kind::CloseRequested;
    self->sink_->window_event(e);
    return TRUE;  // the shell destroys the window itself unless a handler kept it
  }

  // ICCCM's "no input" model: input False and no WM_TAKE_FOCUS. GDK always offers WM_TAKE_FOCUS,
  // and a window manager that sees it may hand the window the focus on a click (openbox) or when
  // it maps (sway, for XWayland windows), whatever the input hint says.
  static void on_realize_without_input(GtkWidget* widget, gpointer) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    Atom kept[] = {XInternAtom(x, "WM_DELETE_WINDOW", False), XInternAtom(x, "_NET_WM_PING", False)};
    XSetWMProtocols(x, GDK_WINDOW_XID(gdk), kept, 2);
  }

  static void on_realize_focus_model(GtkWidget* widget, gpointer self_ptr) {
    offer_take_focus(widget, static_cast<GtkWindowImpl*>(self_ptr)->config_.accepts_focus);
  }
  // Adds or removes WM_TAKE_FOCUS among the X window's protocols, keeping the others.
  static void offer_take_focus(GtkWidget* widget, bool offer) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    const Atom take = XInternAtom(x, "WM_TAKE_FOCUS", False);
    std::vector<Atom> kept;
    Atom* had = nullptr;
    int count = 0;
    if (XGetWMProtocols(x, GDK_WINDOW_XID(gdk), &had, &count)) {
      for (int i = 0; i < count; ++i)
        if (had[i] != take) kept.push_back(had[i]);
      XFree(had);
    }
    if (offer) kept.push_back(take);
    XSetWMProtocols(x, GDK_WINDOW_XID(gdk), kept.data(), int(kept.size()));
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    static_cast<GtkWindowImpl*>(self_ptr)->focus_event(true);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    // GDK also reports a keyboard grab as a focus-out (any client's, even a momentary probe),
    // though X leaves the input focus where it was: that is no loss of focus.
    if (!self->holds_x_input_focus()) self->focus_event(false);
    return FALSE;
  }
  // Whether the X input focus is on this window or inside it (GDK may put it on a child).
  bool holds_x_input_focus() {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
    GdkDisplay* display = gdk_window_get_display(gdk);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const ::Window top = GDK_WINDOW_XID(gdk);
    ::Window focus = 0;
    int revert = 0;
    bool ours = false;
    // The focus window may be gone by the time it is asked about.
    gdk_x11_display_error_trap_push(display);
    XGetInputFocus(x, &focus, &revert);
    while (focus != None && focus != PointerRoot) {
      if (focus == top) {
        ours = true;
        break;
      }
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(x, focus, &root, &parent, &children, &n)) break;
      if (children) XFree(children);
      if (parent == root) break;
      focus = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return ours;
  }
  void focus_event(bool focused) {
    // After an ignored focus-out, GDK's focus-in at the end of the grab repeats what was said.
    if (reported_focus_ == focused) return;
    reported_focus_ = focused;
    WindowEvent e;
    e.kind = WindowEvent::Kind::Focused;
    e.focused = focused;
    sink_->window_event(e);
  }

  // Windows the user cannot resize and that have no frame (the panel, islands, covers) change size
  // only when told.
  bool pinned() const { return !config_.resizable && !config_.decorations; }
  void pin_size(int width, int height) {
    GdkGeometry g{};
    g.min_width = g.max_width = std::max(width, 1);
    g.min_height = g.max_height = std::max(height, 1);
    gtk_window_set_geometry_hints(window_, nullptr, &g,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }

  bool composited() { return gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window_))); }

  // Follows the outline in widget coordinates (y downward).
  void trace_outline(cairo_t* cr) {
    cairo_save(cr);
    cairo_matrix_t flip;
    cairo_matrix_init(&flip, 1, 0, 0, -1, 0, outline_height_);
    cairo_transform(cr, &flip);
    for (const auto& op : outline_) {
      const auto& p = op.points;
      switch (op.kind) {
        case PathOp::Kind::Move:
          cairo_move_to(cr, p[0][0], p[0][1]);
          break;
        case PathOp::Kind::Line:
          cairo_line_to(cr, p[0][0], p[0][1]);
          break;
        case PathOp::Kind::Curve:
          cairo_curve_to(cr, p[0][0], p[0][1], p[1][0], p[1][1], p[2][0], p[2][1]);
          break;
        case PathOp::Kind::CloseFill:
          cairo_close_path(cr);
          break;
      }
    }
    cairo_restore(cr);
  }

  // Clicks outside the outline fall through; without a compositor the window's bounding shape
  // is cut too, since its transparent pixels would show black.
  void apply_shape() {
    if (outline_.empty()) return;
    GtkWidget* widget = GTK_WIDGET(window_);
    const int w = int(std::ceil(outline_width_)), h = int(std::ceil(outline_height_));
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, w, h);
    cairo_t* cr = cairo_create(mask);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    trace_outline(cr);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    cairo_surface_destroy(mask);
    gtk_widget_input_shape_combine_region(widget, region);
    gtk_widget_shape_combine_region(widget, composited() ? nullptr : region);
    cairo_region_destroy(region);
  }

  // An app-paintable window keeps what was drawn before; the webview draws over, so each frame
  // starts from a clear surface, with the page's surface under it where the window has one: what
  // shows where the page has not drawn yet (before its first frame, in the new part of a window
  // that grew).
  static gboolean on_draw_backdrop(GtkWidget* widget, cairo_t* cr, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    if (auto fill = self->backdrop()) {
      gdk_cairo_set_source_rgba(cr, &*fill);
      cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget),
                      gtk_widget_get_allocated_height(widget));
      cairo_fill(cr);
    }
    cairo_restore(cr);
    return FALSE;
  }

  // The panel's surface; an island's fill where the screen shows no transparency (under a
  // compositor the island's card floats in a margin of its own, which must stay clear).
  std::optional<GdkRGBA> backdrop() {
    if (surface_) return surface_fill();
    if (fill_ && !composited()) return GdkRGBA{fill_->r / 255.0, fill_->g / 255.0, fill_->b / 255.0, 1.0};
    return std::nullopt;
  }

  // The page as it stood when the window mapped, over what WebKit has drawn of it so far; after
  // each frame, a look whether WebKit's own drawing has caught up.
  static gboolean on_draw_picture(GtkWidget* widget, cairo_t* cr, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    if (!self->picture_ || self->comparing_) return FALSE;
    if (!self->picture_fits(widget)) {
      self->drop_picture();
      return FALSE;
    }
    cairo_save(cr);
    cairo_set_source_surface(cr, self->picture_, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    if (!self->compare_idle_) self->compare_idle_ = g_idle_add(&GtkWindowImpl::on_compare_picture, self);
    return FALSE;
  }

  // A picture of another size would show the page out of place.
  bool picture_fits(GtkWidget* view) {
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(picture_, &sx, &sy);
    return std::lround(cairo_image_surface_get_width(picture_) / sx) ==
               gtk_widget_get_allocated_width(view) &&
           std::lround(cairo_image_surface_get_height(picture_) / sy) ==
               gtk_widget_get_allocated_height(view);
  }

  // Draws the webview alone and lets the picture go once WebKit has drawn the page: once most of
  // what the picture shows apart from the background shows the same in WebKit's drawing (every
  // fourth pixel of every fourth row, within a shade). A frame with the background alone matches
  // none of it; a page that changed a little since (a countdown's digit) matches most of it. Past
  // the hold, a drawing with as much on it as the picture will do.
  static gboolean on_compare_picture(gpointer self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    self->compare_idle_ = 0;
    GtkWidget* view = GTK_WIDGET(self->webview_);
    if (!self->picture_ || !gtk_widget_get_mapped(view) || !self->picture_fits(view)) return G_SOURCE_REMOVE;
    cairo_surface_t* drawn = self->on_background([&](cairo_t* cr) {
      self->comparing_ = true;
      gtk_widget_draw(view, cr);
      self->comparing_ = false;
    });
    cairo_surface_t* expected = self->on_background([&](cairo_t* cr) {
      cairo_set_source_surface(cr, self->picture_, 0, 0);
      cairo_paint(cr);
    });
    cairo_surface_t* bare = self->on_background([](cairo_t*) {});
    const auto* a = cairo_image_surface_get_data(drawn);
    const auto* b = cairo_image_surface_get_data(expected);
    const auto* c = cairo_image_surface_get_data(bare);
    const int stride = cairo_image_surface_get_stride(drawn);
    const int w = cairo_image_surface_get_width(drawn), h = cairo_image_surface_get_height(drawn);
    const auto near = [](const unsigned char* p, const unsigned char* q) {
      for (int k = 0; k < 4; ++k)
        if (std::abs(int(p[k]) - int(q[k])) > 24) return false;
      return true;
    };
    std::size_t content = 0, shown = 0, drawn_on = 0;
    for (int y = 0; y < h; y += 4) {
      for (int x = 0; x < w; x += 4) {
        const std::size_t at = std::size_t(y) * stride + std::size_t(x) * 4;
        if (!near(a + at, c + at)) ++drawn_on;
        if (near(b + at, c + at)) continue;
        ++content;
        if (near(a + at, b + at)) ++shown;
      }
    }
    for (auto* surface : {drawn, expected, bare}) cairo_surface_destroy(surface);
    if (shown * 5 >= content * 4 || (self->picture_overdue_ && drawn_on * 2 >= content)) self->drop_picture();
    return G_SOURCE_REMOVE;
  }

  // A picture the size of the picture of the page: what paint draws over the window's own
  // background (its backdrop, or the colour it was built with), as the screen shows it.
  template <class Paint>
  cairo_surface_t* on_background(Paint paint) {
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(picture_, &sx, &sy);
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(picture_),
                                   cairo_image_surface_get_height(picture_));
    cairo_surface_set_device_scale(surface, sx, sy);
    cairo_t* cr = cairo_create(surface);
    std::optional<GdkRGBA> base = backdrop();
    if (!base && config_.background_color) {
      const auto& bg = *config_.background_color;
      base = GdkRGBA{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
    }
    if (base) {
      gdk_cairo_set_source_rgba(cr, &*base);
      cairo_paint(cr);
    }
    paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
  }

  static gboolean on_picture_held(gpointer self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    self->hold_timer_ = 0;
    self->picture_overdue_ = true;
    if (!self->compare_idle_) self->compare_idle_ = g_idle_add(&GtkWindowImpl::on_compare_picture, self);
    return G_SOURCE_REMOVE;
  }

  struct PictureAsk {
    GtkWindowImpl* self;
    GCancellable* cancel;
  };

  static void on_picture(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PictureAsk> ask(static_cast<PictureAsk*>(data));
    GError* error = nullptr;
    cairo_surface_t* picture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // A cancelled ask belongs to a reveal that is over, perhaps of a window that is gone.
    const bool current = !g_cancellable_is_cancelled(ask->cancel);
    g_object_unref(ask->cancel);
    if (error) g_error_free(error);
    if (!current) {
      if (picture) cairo_surface_destroy(picture);
      return;
    }
    ask->self->reveal(picture);
  }

  static gboolean on_picture_late(gpointer self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    self->reveal_timer_ = 0;
    shown_without_picture.fetch_add(1);
    std::fprintf(stderr, "window %s shown without a picture of its page: none in %u ms\n",
                 self->config_.label.c_str(), kPictureWaitMs);
    self->reveal(nullptr);
    return G_SOURCE_REMOVE;
  }

  // Maps the window, with the picture (owned from here) when there is one.
  void reveal(cairo_surface_t* picture) {
    stop_reveal_wait();
    revealing_ = false;
    drop_picture();
    picture_ = picture;
    picture_overdue_ = false;
    if (picture_) hold_timer_ = g_timeout_add(kPictureHoldMs, &GtkWindowImpl::on_picture_held, this);
    gtk_window_set_focus_on_map(window_, focus_on_map_);
    gtk_widget_show(GTK_WIDGET(window_));
    // A window shown once takes focus normally afterwards (one that accepts it).
    focus_on_map_ = config_.accepts_focus;
    if (std::exchange(present_on_reveal_, false)) gtk_window_present(window_);
    if (std::exchange(raise_on_reveal_, false))
      if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_raise(gdk);
    if (auto f = std::exchange(fade_on_reveal_, std::nullopt)) fade(f->first, f->second);
  }

  void stop_reveal_wait() {
    if (reveal_timer_) g_source_remove(reveal_timer_);
    reveal_timer_ = 0;
    if (reveal_cancel_) {
      g_cancellable_cancel(reveal_cancel_);
      g_object_unref(reveal_cancel_);
      reveal_cancel_ = nullptr;
    }
  }

  void drop_picture() {
    if (compare_idle_) g_source_remove(compare_idle_);
    if (hold_timer_) g_source_remove(hold_timer_);
    compare_idle_ = hold_timer_ = 0;
    if (!picture_) return;
    cairo_surface_destroy(picture_);
    picture_ = nullptr;
    gtk_widget_queue_draw(GTK_WIDGET(webview_));
  }

  // A hidden window is laid out by GTK only when it maps, and until then its page lays itself
  // out in no room at all: the webview is given the size it will have now, so that the page
  // builds at the size it shows at (and measures itself rightly) before it is shown.
  void lay_out_hidden() {
    if (gtk_widget_get_visible(GTK_WIDGET(window_))) return;
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    if (w <= 0 || h <= 0) return;
    GtkWidget* view = GTK_WIDGET(webview_);
    GtkRequisition natural;
    gtk_widget_get_preferred_size(view, nullptr, &natural);
    GtkAllocation allocation = {0, 0, w, h};
    gtk_widget_size_allocate(view, &allocation);
    // GTK still lays the window out itself when it maps.
    gtk_widget_queue_resize(GTK_WIDGET(window_));
  }

  // Cuts what was drawn to the outline; on a composited screen the surface is translucent.
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_DEST_IN);
    cairo_set_source_rgba(cr, 0, 0, 0, self->composited() ? 0.94 : 1.0);
    self->trace_outline(cr);
    cairo_fill(cr);
    cairo_restore(cr);
    return FALSE;
  }

  // X has no blur behind a window: the webview's own background is the panel's surface, opaque,
  // in the theme's colour, so that every repaint of the page starts from it.
  void paint_surface() {
    const GdkRGBA fill = surface_fill();
    webkit_web_view_set_background_color(webview_, &fill);
  }
  GdkRGBA surface_fill() {
    return theme() == Theme::Dark ? GdkRGBA{0x28 / 255.0, 0x24 / 255.0, 0x21 / 255.0, 1.0}
                                  : GdkRGBA{0xf6 / 255.0, 0xf3 / 255.0, 0xee / 255.0, 1.0};
  }

  // Without a compositor the transparent pixels of an ARGB window show black: the page's backdrop
  // is the fill instead, and the window is cut to its rounded rectangle.
  void apply_fill(int width, int height) {
    if (!fill_) return;
    const bool opaque = !composited();
    const GdkRGBA clear = {0, 0, 0, 0};
    const GdkRGBA solid = {fill_->r / 255.0, fill_->g / 255.0, fill_->b / 255.0, 1.0};
    webkit_web_view_set_background_color(webview_, opaque ? &solid : &clear);
    GtkWidget* widget = GTK_WIDGET(window_);
    if (!opaque || width <= 0 || height <= 0) {
      gtk_widget_shape_combine_region(widget, nullptr);
    } else {
      cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
      cairo_t* cr = cairo_create(mask);
      cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
      const double r = std::min({fill_radius_, width / 2.0, height / 2.0});
      cairo_new_sub_path(cr);
      cairo_arc(cr, width - r, r, r, -M_PI / 2, 0);
      cairo_arc(cr, width - r, height - r, r, 0, M_PI / 2);
      cairo_arc(cr, r, height - r, r, M_PI / 2, M_PI);
      cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
      cairo_close_path(cr);
      cairo_fill(cr);
      cairo_destroy(cr);
      cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
      cairo_surface_destroy(mask);
      gtk_widget_shape_combine_region(widget, region);
      cairo_region_destroy(region);
    }
    apply_x_background();
    const std::string value = opaque ? "opaque" : "clear";
    eval("window.__LM_SURFACE = '" + value +
         "'; document.documentElement && (document.documentElement.dataset.surface = '" + value + "');");
  }

  static void on_fill_allocate(GtkWidget*, GdkRectangle* allocation, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    if (allocation->width == self->fill_width_ && allocation->height == self->fill_height_) return;
    self->fill_width_ = allocation->width;
    self->fill_height_ = allocation->height;
    self->apply_fill(allocation->width, allocation->height);
  }

  static void on_fill_composited(GdkScreen*, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    int w = 0, h = 0;
    gtk_window_get_size(self->window_, &w, &h);
    self->apply_fill(w, h);
  }

  static void on_composited_changed(GdkScreen*, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    self->apply_shape();
    self->apply_x_background();
    gtk_widget_queue_draw(GTK_WIDGET(self->window_));
  }

  // What X shows of a transparent window before GTK has drawn it (as it maps, in the part that
  // grew): nothing. Under a compositor a transparent background; without one none at all, so the
  // screen keeps what it showed there (a transparent pixel would show black).
  void apply_x_background() {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!config_.transparent || !gdk || !GDK_IS_X11_WINDOW(gdk)) return;
    Display* x = GDK_WINDOW_XDISPLAY(gdk);
    if (composited() && gdk_visual_get_depth(gdk_window_get_visual(gdk)) == 32)
      XSetWindowBackground(x, GDK_WINDOW_XID(gdk), 0);
    else
      XSetWindowBackgroundPixmap(x, GDK_WINDOW_XID(gdk), None);
  }
  static void on_realize_backdrop(GtkWidget*, gpointer self_ptr) {
    static_cast<GtkWindowImpl*>(self_ptr)->apply_x_background();
  }

  static gboolean on_fade_step(gpointer self_ptr) {
    auto* self = static_cast<GtkWindowImpl*>(self_ptr);
    const auto elapsed = platform::clock()->now() - self->fade_start_;
    const double t = self->fade_length_.count() > 0
                         ? std::min(1.0, double(elapsed.count()) / double(self->fade_length_.count()))
                         : 1.0;
    gtk_widget_set_opacity(GTK_WIDGET(self->window_),
                           self->fade_from_ + (self->fade_to_ - self->fade_from_) * t);
    if (t < 1.0) return G_SOURCE_CONTINUE;
    self->fade_timer_ = 0;
    return G_SOURCE_REMOVE;
  }

  WindowConfig config_;
  std::shared_ptr<WindowSink> sink_;
  std::vector<PathOp> outline_;
  double outline_width_ = 0, outline_height_ = 0;
  bool surface_ = false;
  std::optional<Rgba> fill_;
  double fill_radius_ = 0;
  bool fill_hooked_ = false;
  int fill_width_ = 0, fill_height_ = 0;
  bool shadow_ = false;
  int level_ = 0;
  guint fade_timer_ = 0;
  double fade_from_ = 1, fade_to_ = 1;
  platform::Instant fade_start_{};
  platform::Nanos fade_length_{0};
  GtkWindow* window_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  bool focus_on_map_ = true;
  bool focus_model_hooked_ = false;
  bool reported_focus_ = false;
  // A show waiting for the picture of the page, what follows it, and the picture on screen.
  bool revealing_ = false, present_on_reveal_ = false, raise_on_reveal_ = false;
  std::optional<std::pair<double, double>> fade_on_reveal_;
  GCancellable* reveal_cancel_ = nullptr;
  guint reveal_timer_ = 0;
  cairo_surface_t* picture_ = nullptr;
  guint compare_idle_ = 0, hold_timer_ = 0;
  bool comparing_ = false, picture_overdue_ = false;
};

}  // namespace

std::uint64_t windows_shown_without_picture() { return shown_without_picture.load(); }

Result<std::unique_ptr<NativeWindow>> make_window(WebKitWebContext* context, GdkPixbuf* icon,
                                                  const WindowConfig& config,
                                                  std::shared_ptr<WindowSink> sink) {
  if (!context) return platform::unexpected(std::string("the webview context is not ready"));
  return std::unique_ptr<NativeWindow>(
      std::make_unique<GtkWindowImpl>(context, icon, config, std::move(sink)));
}

}  // namespace webshell::gtk
