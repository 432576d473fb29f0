#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "webshell/app.hpp"

namespace webshell {

// The page side of the bridge. Calls travel as JSON text through the script message handler
// "__lm_bridge", whose reply is {"ok":true,"value":...} or {"ok":false,"error":"..."}; a
// rejection always carries the error text as a plain string.
const std::string& bridge_script() {
  static const std::string script = R"JS((() => {
  if (window.__LM_BRIDGE) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.__lm_bridge : undefined;
  const text = (e) => (typeof e === 'string' ? e : e && e.message ? String(e.message) : String(e));
  const listeners = new Map();
  const invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
    if (!channel) { reject('the page bridge is not available'); return; }
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) { reject(text(e)); return; }
    channel.postMessage(message).then((reply) => {
      let r;
      try { r = JSON.parse(reply); } catch (e) { reject('the shell sent a malformed reply'); return; }
      if (r && r.ok === true) resolve(r.value); else reject(String(r ? r.error : reply));
    }, (e) => reject(text(e)));
  });
  const listen = async (event, handler) => {
    const id = await invoke('shell:event|listen', { event });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return id;
  };
  const unlisten = async (event, id) => {
    const m = listeners.get(event);
    if (m) { m.delete(id); if (!m.size) listeners.delete(event); }
    await invoke('shell:event|unlisten', { event, id });
  };
  const __dispatch = (event, payload) => {
    const m = listeners.get(event);
    if (!m) return;
    for (const h of [...m.values()]) {
      try { h(payload); } catch (e) { console.error(e); }
    }
  };
  const startDragging = () => invoke('shell:window|start_dragging', {});
  Object.defineProperty(window, '__LM_BRIDGE', {
    value: Object.freeze({ invoke, listen, unlisten, startDragging, __dispatch }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";
  return script;
}

namespace {

constexpr const char* kMalformed = "malformed bridge message";
// What an error may echo of a key the page sent.
constexpr std::size_t kEchoedKey = 64;
constexpr std::size_t kMostCommandBytes = 256;

// The deepest nesting of arrays and objects in a JSON text, strings skipped.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string cut(const std::string& text, std::size_t most) {
  if (text.size() <= most) return text;
  // Back to the start of a UTF-8 sequence, so the cut text stays valid.
  std::size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "…";
}

// Builds the value from the parser's events in one pass. The parser's own builders are
// quadratic here: an object's keys live in a vector searched on every insert, and the callback
// builder rescans the enclosing container as each member closes. Members are appended instead,
// and the second of two equal keys is refused (the parser would keep the last); after it the
// rest of the text is only checked for being JSON.
class Reader final : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::optional<std::string> repeated;

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
  bool string(string_t& value) override { return add(Json(std::move(value))); }
  bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (repeated) return true;
    Open& object = open_.back();
    auto& members = static_cast<Members&>(object.value->get_ref<Json::object_t&>());
    members.emplace_back(std::move(name), Json());
    if (!known(object, members)) return true;
    repeated = members.back().first;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  using Members = Json::object_t::Container;
  // Up to this many keys an object's own list is searched; past them, a tree of their places in
  // it, which no choice of keys can make slow.
  static constexpr std::size_t kFewKeys = 16;
  struct ByKey {
    const Members* members;
    bool operator()(std::size_t a, std::size_t b) const {
      const std::string &x = (*members)[a].first, &y = (*members)[b].first;
      return x.size() != y.size() ? x.size() < y.size() : x < y;
    }
  };
  struct Open {
    Json* value;
    std::set<std::size_t, ByKey> keys;
  };
  std::vector<Open> open_;

  // Whether the key just added to the object was there before.
  static bool known(Open& object, const Members& members) {
    const std::size_t last = members.size() - 1;
    if (members.size() <= kFewKeys)
      return std::any_of(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(last),
                         [&](const auto& m) { return m.first == members[last].first; });
    if (object.keys.empty())
      for (std::size_t i = 0; i < last; ++i) object.keys.insert(i);
    return !object.keys.insert(last).second;
  }
  // Where the next value goes: the root, the end of the open array, or the open object's last key.
  Json* place() {
    if (open_.empty()) return &root;
    Json& parent = *open_.back().value;
    if (parent.is_array()) return &parent.get_ref<Json::array_t&>().emplace_back();
    return &parent.get_ref<Json::object_t&>().back().second;
  }
  bool add(Json value) {
    if (!repeated) *place() = std::move(value);
    return true;
  }
  // A container's slot stays put while it is open: nothing is added to its parent meanwhile.
  bool open(Json empty) {
    if (repeated) return true;
    Json* slot = place();
    *slot = std::move(empty);
    const Members* members =
        slot->is_object() ? &static_cast<const Members&>(slot->get_ref<const Json::object_t&>()) : nullptr;
    open_.push_back({slot, std::set<std::size_t, ByKey>(ByKey{members})});
    return true;
  }
  bool close() {
    if (!repeated) open_.pop_back();
    return true;
  }
};

}  // namespace

Result<BridgeMessage> read_bridge_message(std::string_view text) {
  if (text.size() > kBridgeMaxBytes)
    return platform::unexpected(std::string(kMalformed) + ": longer than " + std::to_string(kBridgeMaxBytes) +
                                " bytes");
  if (nesting_depth(text) > kBridgeMaxDepth)
    return platform::unexpected(std::string(kMalformed) + ": nested deeper than " +
                                std::to_string(kBridgeMaxDepth) + " levels");
  // The JSON reader takes a NUL for the end of its input and would read what stands before it.
  if (text.find('\0') != std::string_view::npos) return platform::unexpected(std::string(kMalformed));
  Reader reader;
  if (!Json::sax_parse(text, &reader)) return platform::unexpected(std::string(kMalformed));
  if (reader.repeated)
    return platform::unexpected(std::string(kMalformed) + ": the key \"" + cut(*reader.repeated, kEchoedKey) +
                                "\" is given twice");
  Json& message = reader.root;
  auto cmd = message.is_object() ? message.find("cmd") : message.end();
  if (!message.is_object() || cmd == message.end() || !cmd->is_string())
    return platform::unexpected(std::string(kMalformed));
  // No command has a long name; a long one would only come back in the error that names it.
  if (cmd->get_ref<const std::string&>().size() > kMostCommandBytes)
    return platform::unexpected(std::string(kMalformed) + ": the command name is too long");
  BridgeMessage out;
  out.command = cmd->get<std::string>();
  if (auto args = message.find("args"); args != message.end()) out.args = std::move(*args);
  return out;
}

}  // namespace webshell
