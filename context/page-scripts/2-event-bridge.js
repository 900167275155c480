// The event module's bridge: subscriptions go through plugin:event|listen and plugin:event|unlisten.
window.__LARKSPAN_EVENTS__ = { listen: (event, handler) => window.__LARKSPAN_INTERNALS__.invoke("plugin:event|listen", { event, handler }), unlisten: (event, id) => window.__LARKSPAN_INTERNALS__.invoke("plugin:event|unlisten", { event, eventId: id }) };
