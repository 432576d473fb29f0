#include "shell/island_prefs.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "later.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "shell/islands.hpp"

namespace lumarel_lib::shell {

namespace {

using Error = platform::Unexpected<std::string>;

constexpr auto kSaveDelay = std::chrono::milliseconds(400);
constexpr const char* kFileName = "island.json";
constexpr const char* kStruct = "struct IslandPrefs";
// The file holds four numbers; anything much larger is not ours and is not read.
constexpr std::size_t kMostFileBytes = 64 * 1024;

struct Stored {
  std::mutex mutex;
  IslandPrefs value;
};
// The application's current preferences.
Stored& stored(const webshell::App& app) { return *owned<Stored>(app); }

// One writer at a time; the newest generation written so far.
// The saving, owned by the application: changes counted, the last one written, the delayed save.
struct SaveState {
  std::mutex mutex;
  std::uint64_t changes = 0;  // under mutex
  std::uint64_t written = 0;  // under mutex
  webshell::Timer pending;    // under mutex
};

// ---- writer

std::string number_text(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *v);
  if (ec != std::errc()) return "null";
  std::string s(buf, end);
  // Exponents come as "e+21" or "e-07"; without the plus and the leading zeros they read the same.
  if (auto e = s.find('e'); e != std::string::npos) {
    std::string mantissa = s.substr(0, e), exponent = s.substr(e + 1);
    std::string sign;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      if (exponent[0] == '-') sign = "-";
      exponent.erase(0, 1);
    }
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    s = mantissa + "e" + sign + exponent;
  }
  return s;
}

// ---- reader: a small tree of what the text holds, members in order and duplicates kept

struct Member;

struct Node {
  enum class Kind { Null, Boolean, Number, String, Array, Object } kind = Kind::Null;
  double number = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;  // a pair would need Node complete here
};

struct Member {
  std::string first;
  Node second;
};

Node node_of(Node::Kind kind) {
  Node n;
  n.kind = kind;
  return n;
}

const char* kind_text(Node::Kind k) {
  switch (k) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Boolean:
      return "boolean";
    case Node::Kind::Number:
      return "number";
    case Node::Kind::String:
      return "string";
    case Node::Kind::Array:
      return "array";
    case Node::Kind::Object:
      return "object";
  }
  return "value";
}

// Builds the tree from the parser's events. Only the first three levels matter (the value, its
// fields, a layer object's member); deeper containers are kept empty, so no input nests the
// tree deeply.
class TreeBuilder {
 public:
  using json = nlohmann::json;
  static constexpr std::size_t kKeptDepth = 3;

  bool null() { return put(Node{}); }
  bool boolean(bool) { return put(node_of(Node::Kind::Boolean)); }
  bool number_integer(json::number_integer_t v) { return number(static_cast<double>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return number(static_cast<double>(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return number(v); }
  bool string(json::string_t& v) {
    Node n = node_of(Node::Kind::String);
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(json::binary_t&) { return put(Node{}); }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }
  Node take() { return std::move(root_); }

 private:
  bool number(double v) {
    Node n = node_of(Node::Kind::Number);
    n.number = v;
    return put(std::move(n));
  }
  // Containers open below the kept depth are only counted.
  bool open(Node::Kind kind) {
    if (depth_ >= kKeptDepth) {
      ++depth_;
      return true;
    }
    path_.push_back(put_and_get(node_of(kind)));
    ++depth_;
    return true;
  }
  bool close() {
    if (depth_-- > kKeptDepth) return true;
    path_.pop_back();
    return true;
  }
  bool put(Node n) {
    if (depth_ <= kKeptDepth) put_and_get(std::move(n));
    return true;
  }
  Node* put_and_get(Node n) {
    if (path_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node& parent = *path_.back();
    if (parent.kind == Node::Kind::Array) {
      parent.items.push_back(std::move(n));
      return &parent.items.back();
    }
    parent.members.push_back(Member{std::move(key_), std::move(n)});
    return &parent.members.back().second;
  }

  Node root_;
  std::vector<Node*> path_;  // pointers stay valid: only the innermost open container grows
  std::size_t depth_ = 0;
  std::string key_;
  std::string error_;
};

using NumberField = std::optional<double> IslandPrefs::*;

platform::Expected<std::optional<double>, std::string> read_number(const char* field, const Node& n) {
  if (n.kind == Node::Kind::Null) return std::optional<double>{};
  if (n.kind == Node::Kind::Number) return std::optional<double>{n.number};
  return Error("invalid type: " + std::string(kind_text(n.kind)) + " for field \"" + field + "\" of " +
               kStruct + ", expected a number or null");
}

platform::Expected<Layer, std::string> layer_from_text(const std::string& text) {
  if (text == "everything") return Layer::Everything;
  if (text == "windows") return Layer::Windows;
  return Error("unknown layer \"" + text + "\" for field \"layer\" of " + std::string(kStruct) +
               ", expected \"everything\" or \"windows\"");
}

platform::Expected<std::optional<Layer>, std::string> read_layer(const Node& n) {
  auto wrap =
      [](platform::Expected<Layer, std::string> l) -> platform::Expected<std::optional<Layer>, std::string> {
    if (!l) return Error(l.error());
    return std::optional<Layer>{l.value()};
  };
  switch (n.kind) {
    case Node::Kind::Null:
      return std::optional<Layer>{};
    case Node::Kind::String:
      return wrap(layer_from_text(n.text));
    case Node::Kind::Object:
      // {"windows":null}: the variant's text as the only key, with no value.
      if (n.members.size() != 1)
        return Error("invalid layer object with " + std::to_string(n.members.size()) +
                     " keys for field \"layer\" of " + kStruct +
                     ", expected one key, \"everything\" or \"windows\"");
      if (n.members[0].second.kind != Node::Kind::Null)
        return Error("invalid type: " + std::string(kind_text(n.members[0].second.kind)) +
                     " as the value of layer \"" + n.members[0].first + "\" of " + kStruct +
                     ", expected null");
      return wrap(layer_from_text(n.members[0].first));
    default:
      return Error("invalid type: " + std::string(kind_text(n.kind)) + " for field \"layer\" of " + kStruct +
                   ", expected \"everything\", \"windows\" or null");
  }
}

constexpr const char* kFieldNames[4] = {"width", "radius", "scale", "layer"};
constexpr NumberField kNumberFields[3] = {&IslandPrefs::width, &IslandPrefs::radius, &IslandPrefs::scale};

// Field i (in declaration order) from its node.
platform::Expected<bool, std::string> read_field(IslandPrefs& out, std::size_t i, const Node& n) {
  if (i < 3) {
    auto v = read_number(kFieldNames[i], n);
    if (!v) return Error(v.error());
    out.*kNumberFields[i] = v.value();
  } else {
    auto l = read_layer(n);
    if (!l) return Error(l.error());
    out.layer = l.value();
  }
  return true;
}

platform::Expected<IslandPrefs, std::string> interpret(const Node& top) {
  IslandPrefs out;
  if (top.kind == Node::Kind::Array) {
    if (top.items.size() != 4)
      return Error("invalid length " + std::to_string(top.items.size()) + ", expected " + kStruct +
                   " with 4 elements");
    for (std::size_t i = 0; i < 4; ++i)
      if (auto r = read_field(out, i, top.items[i]); !r) return Error(r.error());
    return out;
  }
  if (top.kind != Node::Kind::Object)
    return Error("invalid type: " + std::string(kind_text(top.kind)) + ", expected " + kStruct);
  bool seen[4] = {false, false, false, false};
  for (const auto& [key, value] : top.members) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (key != kFieldNames[i]) continue;
      if (seen[i]) return Error("duplicate field \"" + key + "\" in " + kStruct);
      seen[i] = true;
      if (auto r = read_field(out, i, value); !r) return Error(r.error());
    }
  }
  return out;
}

// ---- the file

// Saves the newest preferences unless the last change was written already. A failure is said
// on standard error; the preferences stay in memory and the next change tries again.
void save(const webshell::App& app) {
  const auto log = owned<SaveState>(app);
  std::lock_guard guard(log->mutex);
  if (log->written >= log->changes) return;
  log->written = log->changes;
  auto path = island_prefs_path(app);
  if (!path) return;
  if (auto saved = platform::files::replace_file(*path, to_json_text(island_prefs(app))); !saved)
    std::fprintf(stderr, "lumarel: the island preferences were not saved: %s\n", saved.error().c_str());
}

// The window's label "island-" followed by a decimal index, as the islands are named.
std::optional<std::size_t> island_index(std::string_view label) {
  constexpr std::string_view prefix = "island-";
  if (!label.starts_with(prefix)) return std::nullopt;
  const auto digits = label.substr(prefix.size());
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Whether an open island shows the tall view, read from its window: taller than 100 logical
// pixels. A hidden window, or one whose visibility cannot be read, counts as tall.
bool reads_as_tall(const webshell::Window& w) {
  auto visible = w.is_visible();
  if (!visible || !*visible) return true;
  auto inner = w.inner_size();
  if (!inner) return false;
  auto scale = w.scale_factor();
  const double s = scale && *scale > 0 ? *scale : 1.0;
  return inner->height / s > 100.0;
}

}  // namespace

std::string_view to_text(Layer layer) { return layer == Layer::Windows ? "windows" : "everything"; }

std::string to_json_text(const IslandPrefs& p) {
  std::string layer = p.layer ? "\"" + std::string(to_text(*p.layer)) + "\"" : "null";
  return "{\"width\":" + number_text(p.width) + ",\"radius\":" + number_text(p.radius) +
         ",\"scale\":" + number_text(p.scale) + ",\"layer\":" + layer + "}";
}

webshell::Json to_json(const IslandPrefs& prefs) { return webshell::Json::parse(to_json_text(prefs)); }

platform::Expected<IslandPrefs, std::string> read_island_prefs(std::string_view text) {
  // The parser would skip a byte-order mark; only white space may come before the value.
  if (text.starts_with("\xEF\xBB\xBF"))
    return Error("invalid JSON for " + std::string(kStruct) + ": a byte-order mark");
  TreeBuilder builder;
  const bool parsed =
      nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
  if (!parsed) return Error("invalid JSON for " + std::string(kStruct) + ": " + builder.error());
  return interpret(builder.take());
}

platform::Expected<IslandPrefs, std::string> read_island_prefs_json(const webshell::Json& value) {
  return read_island_prefs(
      std::string_view(value.dump(-1, ' ', false, webshell::Json::error_handler_t::replace)));
}

IslandPrefs island_prefs(const webshell::App& app) {
  auto& s = stored(app);
  std::lock_guard guard(s.mutex);
  return s.value;
}

std::optional<std::filesystem::path> island_prefs_path(const webshell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

void load_island_prefs(const webshell::App& app) {
  IslandPrefs loaded;
  if (auto path = island_prefs_path(app)) {
    // Writes cut short by a crash or a kill leave their temporary files; nothing else does.
    platform::files::remove_leftovers(path->parent_path());
    if (auto text = platform::files::read_small_file(*path, kMostFileBytes))
      if (auto read = read_island_prefs(std::string_view(*text))) loaded = read.value();
  }
  auto& s = stored(app);
  std::lock_guard guard(s.mutex);
  s.value = loaded;
}

void set_island_prefs(const webshell::App& app, IslandPrefs prefs) {
  {
    auto& s = stored(app);
    std::lock_guard guard(s.mutex);
    s.value = prefs;
  }
  {
    // Each change replaces the pending save, so the wait starts again.
    const auto log = owned<SaveState>(app);
    std::lock_guard guard(log->mutex);
    ++log->changes;
    log->pending = later(app, kSaveDelay, [](const webshell::App& app) { save(app); });
  }

  for (const auto& w : app.windows()) {
    const auto n = island_index(w.label());
    if (!n) continue;
    const bool tall = reads_as_tall(w);
    const auto size = island_size(island_prefs(app), *n, tall, islands_seen(app)->has_notch.load());
    raise_above_menu_bar(app, w);
    place_island(w, *n, app, size.width, size.height);
  }
  (void)app.emit("island-prefs", to_json(prefs));
}

void flush_island_prefs(const webshell::App& app) { save(app); }

}  // namespace lumarel_lib::shell
