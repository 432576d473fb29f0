// Command calls through the shell's page bridge. Loaded on the first command.

export function invoke(cmd, args = {}) {
  return window.__LM_BRIDGE.invoke(cmd, args);
}
