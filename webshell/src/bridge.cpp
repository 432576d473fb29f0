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

}  // namespace

Result<BridgeMessage> read_bridge_message(std::string_view text) {
  if (nesting_depth(text) > kBridgeMaxDepth)
    return platform::unexpected(std::string(kMalformed) + ": nested deeper than " +
                                std::to_string(kBridgeMaxDepth) + " levels");
  // The parser keeps the last of two equal keys; the keys of each open object are noted to
  // refuse that instead.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  auto note = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get_ref<const std::string&>()).second && !repeated)
          repeated = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  Json message = Json::parse(text, note, /*allow_exceptions=*/false);
  if (message.is_discarded()) return platform::unexpected(std::string(kMalformed));
  if (repeated)
    return platform::unexpected(std::string(kMalformed) + ": the key \"" + cut(*repeated, kEchoedKey) +
                                "\" is given twice");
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
