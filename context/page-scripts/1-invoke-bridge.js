// The invoke bridge the window shell places in every page: command name, argument object, options -> promise.
Object.defineProperty(window, "__LARKSPAN_INTERNALS__", { value: Object.freeze({ invoke: (cmd, args = {}, options) => window.__LARKSPAN_IPC__(cmd, args, options) }) });
