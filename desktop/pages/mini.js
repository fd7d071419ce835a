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
    fit();
  }

  // All figures share one size: the style sheet's, or the largest below it at which each one
  // fits its button whole (five services in the narrowest strip).
  function fit() {
    values.style.removeProperty("--mini-figure-size");
    const figures = Array.from(values.querySelectorAll(".mini-provider strong"));
    const over = () => figures.reduce((worst, figure) => Math.max(worst,
      figure.getBoundingClientRect().width / figure.parentElement.clientWidth), 0);
    const scale = over();
    if (scale <= 1) return;
    let size = parseFloat(getComputedStyle(figures[0]).fontSize);
    size = Math.floor(size / scale * 4) / 4;
    // Text does not scale quite linearly; step down until every figure fits.
    for (let step = 0; step < 8 && size > 1; step += 1, size -= 0.25) {
      values.style.setProperty("--mini-figure-size", size + "px");
      if (over() <= 1) break;
    }
  }

  let fittedWidth = -1;
  new ResizeObserver((entries) => {
    const width = entries[entries.length - 1].contentRect.width;
    if (width === fittedWidth) return;
    fittedWidth = width;
    fit();
  }).observe(values);

  if (!api) {
    values.textContent = "Запустите Vornatil";
    return;
  }
  api.listen("usage-updated", render);
  Promise.resolve()
    .then(() => api.invoke("get_state", {}))
    .then(render, () => { values.textContent = "Подключаюсь..."; });
})();
