// The tray icon as a StatusNotifierItem on the session bus, its menu served by libdbusmenu.
// Left click comes as Activate (the host shows the menu itself only when ItemIsMenu is true);
// the icon is sent as ARGB32 pixels and, for a template image, also as a symbolic icon in a
// folder of our own, which hosts recolour for light and dark panels. Without a
// StatusNotifierWatcher on the bus the item stays exported, says so once, and registers as soon
// as one appears; without a session bus the icon is inert.

#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal.hpp"

namespace webshell::gtk {

namespace {

// Serves as both the watcher's bus name and its interface name. start watches this name, and
// register_with_watcher calls it at its fixed object path.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// start registers interfaces[0] of this node. on_get answers the properties listed here and
// reports any other name as UNKNOWN_PROPERTY.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Numbers the trays made in this process. The first gets the plain object paths and later ones a
// numeric suffix, so several trays can share one connection. Being atomic, concurrent start calls
// still get distinct numbers.
std::atomic<int> g_serial{0};

// Returns an empty a(iiay) when there is no icon or a side is zero, otherwise exactly one entry.
// The builder is ended either way, so callers always get a value to put in a property.
GVariant* pixmap(const std::optional<Image>& icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (icon && icon->width && icon->height) {
    // ARGB32 in network byte order.
    std::vector<guchar> argb;
    argb.reserve(icon->rgba.size());
    // Reorders each RGBA quad as A,R,G,B, e.g. bytes 10,20,30,255 become 255,10,20,30. The i + 3
    // bound drops a trailing partial pixel rather than read past the end.
    for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4)
      argb.insert(argb.end(), {icon->rgba[i + 3], icon->rgba[i], icon->rgba[i + 1], icon->rgba[i + 2]});
    // The fixed array copies the bytes, so argb may go out of scope after this.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", gint32(icon->width), gint32(icon->height), bytes);
  }
  return g_variant_builder_end(&list);
}

// The image's alpha as an SVG of pixel runs in one colour: a symbolic icon, whose fill the host
// replaces with its panel's text colour.
std::string symbolic_svg(const Image& icon) {
  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << icon.width << "\" height=\"" << icon.height
      << "\" viewBox=\"0 0 " << icon.width << ' ' << icon.height << "\">\n";
  // Requires rgba to hold width*height four-byte pixels, row after row; nothing here checks its
  // size.
  auto alpha = [&](std::uint32_t x, std::uint32_t y) {
    return icon.rgba[(std::size_t(y) * icon.width + x) * 4 + 3];
  };
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    // Walks each row in runs of equal alpha: x jumps to the run's end. For alphas
    // 0,0,255,255,255,0 that is one rect at x=2, width 3. Runs with alpha 0 emit nothing.
    for (std::uint32_t x = 0; x < icon.width;) {
      const auto a = alpha(x, y);
      std::uint32_t end = x + 1;
      while (end < icon.width && alpha(end, y) == a) ++end;
      if (a != 0) {
        svg << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << end - x
            << "\" height=\"1\" fill=\"#bebebe\"";
        // Partial alpha becomes an opacity, e.g. 128 gives 0.501961 at the stream's default
        // precision.
        if (a != 255) svg << " fill-opacity=\"" << a / 255.0 << '"';
        svg << "/>\n";
      }
      x = end;
    }
  }
  svg << "</svg>\n";
  return svg.str();
}

// Its this pointer is the user data of the exported object, the name watch and each menu item's
// signal, so it must outlive them all. The destructor drops the object and the watch.
class SniTray final : public NativeTray {
 public:
  SniTray(const TrayConfig& config, std::shared_ptr<TraySink> sink)
      : config_(config), sink_(std::move(sink)) {}

  // A missing session bus is not a failure: it returns success with bus_ null, and update then
  // only records the config. Every later failure returns an error, which make_tray passes on.
  Result<void> start() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      std::fprintf(stderr, "tray: no session bus, the tray icon stays hidden: %s\n",
                   error ? error->message : "unknown error");
      if (error) g_error_free(error);
      return {};
    }
    // For the second tray of process 4242 this gives /StatusNotifierItem1, /MenuBar1 and
    // org.kde.StatusNotifierItem-4242-2.
    const int n = g_serial++;
    path_ = n == 0 ? "/StatusNotifierItem" : "/StatusNotifierItem" + std::to_string(n);
    menu_path_ = "/MenuBar" + (n == 0 ? std::string() : std::to_string(n));
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(n + 1);

    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!info) return fail("could not describe the tray icon", error);
    // Static because GDBus keeps the vtable pointer for as long as the object is registered.
    // set_property is null, since every property is read-only.
    static const GDBusInterfaceVTable vtable = {&SniTray::on_method, &SniTray::on_get, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus_, path_.c_str(), info->interfaces[0], &vtable, this,
                                                   nullptr, &error);
    // The registration holds its own reference to the interface info, so the node can go now.
    g_dbus_node_info_unref(info);
    if (!object_id_) return fail("could not export the tray icon", error);

    // The server must exist before build_menu, which does nothing without it.
    server_ = dbusmenu_server_new(menu_path_.c_str());
    build_menu();
    // Owned with no callbacks: nothing waits for the name before the watcher is contacted.
    owner_id_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                             nullptr, nullptr, nullptr);
    // Written before the watch, so IconName is ready whenever a host first reads it.
    write_symbolic();
    // on_watcher runs each time the watcher appears, at once if it is already there, so a
    // restarted host gets the item again. on_no_watcher runs when it is absent or vanishes.
    watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &SniTray::on_watcher, &SniTray::on_no_watcher, this, nullptr);
    return {};
  }

  // The watch, name and object are released before the bus reference goes, so no callback reaches
  // this once it is destroyed.
  ~SniTray() override {
    if (!icon_dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(icon_dir_, ignored);
    }
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (owner_id_) g_bus_unown_name(owner_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    if (root_) g_object_unref(root_);
    if (server_) g_object_unref(server_);
    if (bus_) g_object_unref(bus_);
  }

  // The differences are taken before config_ is overwritten. Only what changed is signalled, and
  // hosts then re-read it through on_get.
  void update(const TrayConfig& config) override {
    const bool menu_changed = config.menu != config_.menu;
    const bool icon_changed = config.icon != config_.icon;
    const bool tip_changed = config.tooltip != config_.tooltip;
    config_ = config;
    if (!bus_) return;
    if (menu_changed) build_menu();
    // icon_name_ is non-empty exactly while a symbolic icon is current, so toggling
    // icon_as_template alone also rewrites the icon. For example, turning it off clears the name
    // and sends NewIcon.
    if (icon_changed || config.icon_as_template != (!icon_name_.empty())) {
      write_symbolic();
      signal("NewIcon");
    }
    if (tip_changed) {
      signal("NewToolTip");
      signal("NewTitle");
    }
  }

  std::optional<Rect> rect() override { return std::nullopt; }

 private:
  // Takes ownership of error and frees it; a null error reads as "unknown error".
  Result<void> fail(const std::string& what, GError* error) {
    std::string m = what + ": " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return platform::unexpected(m);
  }

  // A template image goes out as a symbolic icon too, under a new name for every image, since
  // hosts keep icons by name.
  void write_symbolic() {
    std::error_code ignored;
    // The previous file is removed first, and each image gets a fresh serial, so at most one
    // symbolic file exists at a time.
    if (!icon_name_.empty()) std::filesystem::remove(icon_dir_ / (icon_name_ + ".svg"), ignored);
    icon_name_.clear();
    if (!config_.icon_as_template || !config_.icon || !config_.icon->width || !config_.icon->height) return;
    if (icon_dir_.empty()) {
      // Made once per tray and reused for later images; the destructor removes it whole. If it
      // cannot be made, icon_name_ stays empty and hosts get only the pixmap.
      gchar* dir = g_dir_make_tmp("lumarel-tray-XXXXXX", nullptr);
      if (!dir) return;
      icon_dir_ = dir;
      g_free(dir);
    }
    const std::string name =
        "tray-" + std::to_string(getpid()) + "-" + std::to_string(++icon_serial_) + "-symbolic";
    std::ofstream out(icon_dir_ / (name + ".svg"), std::ios::binary | std::ios::trunc);
    out << symbolic_svg(*config_.icon);
    out.close();
    // The name is published only after a successful write, so IconName never points at a missing
    // or partial file.
    if (out) icon_name_ = name;
  }

  void signal(const char* name) {
    // A null destination broadcasts the signal. The New* signals carry no arguments, and hosts
    // re-read the matching properties.
    g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), "org.kde.StatusNotifierItem", name, nullptr,
                                  nullptr);
  }

  void build_menu() {
    if (!server_) return;
    // The whole tree is rebuilt, and ids_ is cleared with it, so stale dbusmenu ids never map to
    // old items.
    if (root_) g_object_unref(root_);
    root_ = dbusmenu_menuitem_new();
    ids_.clear();
    if (config_.menu) {
      for (auto& item : config_.menu->items) {
        DbusmenuMenuitem* child = dbusmenu_menuitem_new();
        if (item.separator) {
          dbusmenu_menuitem_property_set(child, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
        } else {
          dbusmenu_menuitem_property_set(child, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
          dbusmenu_menuitem_property_set_bool(child, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
          // Separators get no entry and no handler, so on_item ignores anything outside this map.
          ids_[dbusmenu_menuitem_get_id(child)] = item.id;
          g_signal_connect(child, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&SniTray::on_item),
                           this);
        }
        dbusmenu_menuitem_child_append(root_, child);
        // After the append the root holds the child, so our own reference is dropped.
        g_object_unref(child);
      }
    }
    dbusmenu_server_set_root(server_, root_);
  }

  void register_with_watcher() {
    // The tray on the default path registers by its bus name. Any other registers by its object
    // path, which the name alone would not convey.
    const std::string service = path_ == "/StatusNotifierItem" ? name_ : path_;
    // The call is asynchronous and nothing waits for or checks its reply.
    g_dbus_connection_call(bus_, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, nullptr, nullptr);
  }

  static void on_watcher(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<SniTray*>(self)->register_with_watcher();
  }

  static void on_no_watcher(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    // The notice is printed once per tray, however often the watcher comes and goes.
    if (self->told_no_host_) return;
    self->told_no_host_ = true;
    std::fprintf(stderr,
                 "tray: no tray host (StatusNotifierWatcher) on the session bus: the tray icon is not shown "
                 "until one starts\n");
  }

  static void on_item(DbusmenuMenuitem* item, guint, gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    auto it = self->ids_.find(dbusmenu_menuitem_get_id(item));
    if (it == self->ids_.end()) return;
    // The handler may replace the menu, which would drop the item under our feet.
    auto sink = self->sink_;
    auto id = it->second;
    // The sink and id go into a heap pair that the idle callback deletes after use. The handler
    // therefore runs after dbusmenu's signal has returned and keeps the sink alive even if the
    // tray is destroyed meanwhile.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* call = static_cast<std::pair<std::shared_ptr<TraySink>, std::string>*>(data);
          call->first->menu_event(call->second);
          delete call;
          return G_SOURCE_REMOVE;
        },
        new std::pair<std::shared_ptr<TraySink>, std::string>(sink, id), nullptr);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    const std::string m = method;
    // The three methods become Left, Right and Middle clicks, each reported once as a release. The
    // host's coordinates give the position and a zero-sized rect.
    if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
      gint32 x = 0, y = 0;
      g_variant_get(params, "(ii)", &x, &y);
      TrayIconEvent e;
      e.kind = TrayIconEvent::Kind::Click;
      e.id = self->config_.id;
      e.button = m == "Activate"      ? MouseButton::Left
                 : m == "ContextMenu" ? MouseButton::Right
                                      : MouseButton::Middle;
      e.state = ButtonState::Up;
      e.position = PhysicalPosition{x, y};
      e.rect = Rect{PhysicalPosition{x, y}, PhysicalSize{0, 0}};
      // The reply goes out before the sink runs, so the host gets its answer whatever the handler
      // does.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->sink_->icon_event(e);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);  // Scroll: nothing to do
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    const auto& c = self->config_;
    const std::string p = property;
    // An empty tooltip counts as none, so Title falls back to the id.
    const std::string tip = c.tooltip.value_or("");
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(c.id.c_str());
    if (p == "Title") return g_variant_new_string(tip.empty() ? c.id.c_str() : tip.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(self->icon_name_.c_str());
    // The theme path is sent only alongside a symbolic icon name, and is empty otherwise.
    if (p == "IconThemePath")
      return g_variant_new_string(self->icon_name_.empty() ? "" : self->icon_dir_.c_str());
    if (p == "IconPixmap") return pixmap(c.icon);
    if (p == "ToolTip") {
      // The parts are icon name, an empty pixmap, title and description. The tuple takes the
      // floating parts.
      GVariant* parts[] = {g_variant_new_string(""), pixmap(std::nullopt), g_variant_new_string(tip.c_str()),
                           g_variant_new_string("")};
      return g_variant_new_tuple(parts, 4);
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(c.show_menu_on_left_click);
    // Without a menu a placeholder path is sent instead of menu_path_.
    if (p == "Menu") return g_variant_new_object_path(c.menu ? self->menu_path_.c_str() : "/NO_DBUSMENU");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  TrayConfig config_;
  std::shared_ptr<TraySink> sink_;
  GDBusConnection* bus_ = nullptr;
  std::string path_, menu_path_, name_;
  guint object_id_ = 0, owner_id_ = 0, watch_id_ = 0;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  // Keyed by dbusmenu's item id, valued by the application's item id; rebuilt with every menu.
  std::map<gint, std::string> ids_;
  std::filesystem::path icon_dir_;
  std::string icon_name_;
  int icon_serial_ = 0;
  bool told_no_host_ = false;
};

}  // namespace

// Fails only when start fails after a bus was found. A missing session bus still yields an inert
// tray.
Result<std::unique_ptr<NativeTray>> make_tray(const TrayConfig& config, std::shared_ptr<TraySink> sink) {
  auto tray = std::make_unique<SniTray>(config, std::move(sink));
  auto started = tray->start();
  if (!started) return platform::unexpected(started.error());
  return std::unique_ptr<NativeTray>(std::move(tray));
}

}  // namespace webshell::gtk
