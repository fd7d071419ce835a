// The mini strip: one figure per enabled service; a press opens the popup on that service.
// Each state is drawn and dropped.
(function () {
  "use strict";

  const api = window.vornatil;
  const values = document.getElementById("mini-values");

  function show(provider) {
    Promise.resolve()
      .then(() => api.invoke("show_provider", { provider }))
      .catch(() => {});
  }

  function button(className, onPress) {
    const node = document.createElement("button");
    node.type = "button";
    node.className = className;
    node.addEventListener("click", onPress);
    return node;
  }

  function render(state) {
    values.replaceChildren();
    const preferences = (state && state.preferences) || {};
    const selectedWindows = preferences.selectedWindows || {};
    const now = Date.now() / 1000;
    const enabled = ((state && state.providers) || []).filter((view) => view.enabled === true);
    for (const view of enabled) {
      const windows = (view.usage && Array.isArray(view.usage.windows)) ? view.usage.windows : [];
      const w = windows.find((window) => window.id === selectedWindows[view.provider]) ||
        windows[0] || null;
      const stale = view.stale === true || !w ||
        (w.resetsAt != null && w.resetsAt !== 0 && w.resetsAt <= now);
      const figure = stale ? "--"
        : Math.floor(Math.min(100, Math.max(0, 100 - w.usedPercent)) + 0.5) + "%";
      const node = button(stale ? "mini-provider stale" : "mini-provider", () => show(view.provider));
      node.setAttribute("aria-label", view.provider + ": " +
        (stale ? "нет свежих данных" : figure + " осталось"));
      const name = document.createElement("span");
      name.textContent = view.provider;
      const value = document.createElement("strong");
      value.textContent = figure;
      node.append(name, value);
      values.append(node);
    }
    if (!enabled.length) {
      const node = button("mini-empty", () => show("Codex"));
      node.textContent = "Выберите сервисы";
      values.append(node);
    }
  }

  if (!api) {
    values.textContent = "Запустите Vornatil";
    return;
  }
  api.listen("usage-updated", render);
  Promise.resolve()
    .then(() => api.invoke("get_state", {}))
    .then(render, () => { values.textContent = "Подключаюсь..."; });
})();
