// Event subscription through the shell's page bridge. Loaded on the first listener.
// The handler gets the event's payload; the returned function unsubscribes.

export async function listen(event, handler) {
  const bridge = window.__LM_BRIDGE;
  let active = true;
  const id = await bridge.listen(event, (payload) => {
    if (active) handler(payload);
  });
  return async () => {
    if (!active) return;
    active = false;
    await bridge.unlisten(event, id);
  };
}
