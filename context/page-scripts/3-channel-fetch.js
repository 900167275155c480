// Fetches the data the back end sent over a channel; the shell never tests this command against the table.
window.__LARKSPAN_CHANNEL__ = { fetch: (id) => window.__LARKSPAN_IPC__("plugin:__LARKSPAN_CHANNEL__|fetch", { id }) };
