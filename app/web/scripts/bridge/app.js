// The application version through the shell's own version command. Loaded on first use.

export function getVersion() {
  return window.__LM_BRIDGE.invoke('shell:app|version', {});
}
