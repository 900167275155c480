// Placeholder user-interface bundle: the real front end replaces the files of dist/.
const invoke = (cmd, args = {}) => window.__LARKSPAN_INTERNALS__?.invoke(cmd, args);
const root = document.getElementById("root");
async function render() {
  const version = await invoke("plugin:app|version").catch(() => "");
  root.textContent = `Larkspan ${version ?? ""}`.trim();
}
render();
export { invoke };
