// The page side of the shell, placed in every page before its own scripts run.
// window.vornatil.invoke(command, args)   -> Promise of the JSON reply; rejects with the bare text
// window.vornatil.listen(event, handler)  -> Promise of an unlisten function
// window.vornatil.window.hide()           -> Promise
// window.vornatil.window.onFocusChanged(handler(focused)) -> Promise of an unlisten function
// An element with the attribute data-vornatil-drag-region drags the frameless window; a double
// press on it toggles maximising. Its children are not drag regions unless marked too.
(function () {
  "use strict";
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.vornatil;
  const listeners = new Map();

  function call(command, args) {
    if (!channel) return Promise.reject("Канал связи с приложением недоступен.");
    return channel.postMessage({ command: String(command), args: args || {} })
      .then(function (reply) {
        if (reply && reply.ok === true) return reply.value;
        throw reply && typeof reply.error === "string" ? reply.error : "Неизвестная ошибка.";
      }, function (error) {
        throw error && error.message ? String(error.message) : String(error);
      });
  }

  function subscribe(event, handler) {
    if (typeof handler !== "function") return Promise.reject("Нужен обработчик события.");
    let set = listeners.get(event);
    if (!set) listeners.set(event, set = new Set());
    set.add(handler);
    return Promise.resolve(function () { set.delete(handler); });
  }

  // The native side delivers events by calling this; payloads are JSON values.
  Object.defineProperty(window, "__vornatilDispatch", {
    value: function (event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const handler of Array.from(set)) {
        try { handler(payload); } catch (error) { console.error(error); }
      }
    },
  });

  // Only the marked element itself drags: a press on a button or any other control inside a
  // marked bar must reach that control, and a drag started under it would swallow its click.
  let lastPress = 0;
  document.addEventListener("mousedown", function (event) {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element)) return;
    if (!target.hasAttribute("data-vornatil-drag-region")) return;
    const now = Date.now();
    if (event.detail >= 2 || now - lastPress < 300) {
      lastPress = 0;
      call("plugin:window|toggle_maximize").catch(function () {});
    } else {
      lastPress = now;
      call("plugin:window|start_dragging").catch(function () {});
    }
    event.preventDefault();
  }, true);

  Object.defineProperty(window, "vornatil", {
    value: Object.freeze({
      invoke: call,
      listen: subscribe,
      window: Object.freeze({
        hide: function () { return call("plugin:window|hide"); },
        onFocusChanged: function (handler) { return subscribe("vornatil://focus-changed", handler); },
      }),
    }),
  });
})();
