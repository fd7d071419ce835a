// The popup: one service in detail, its history, the settings and the local services.
// It keeps no data of its own: every state replaces the last one whole, and every change goes
// through a native command followed by a fresh get_state.
(function () {
  "use strict";

  const api = window.vornatil;
  const names = ["Codex", "Cursor", "Claude", "Kimi", "Antigravity"];
  const SVG = "http://www.w3.org/2000/svg";
  const WEEK = 7 * 86400;
  const HEIGHT = 172;
  const TOP = 8;
  const BOTTOM = HEIGHT - 8;
  const BUCKETS = 56;

  let state = null;
  let mode = "overview";
  let services = [];
  let pendingStop = null;
  let chartPoints = [];

  const $ = (id) => document.getElementById(id);
  const el = {};
  for (const id of [
    "title", "refresh", "services", "settings", "close", "notice", "overview", "providers",
    "empty", "card", "provider-name", "plan", "window", "remaining", "remaining-label", "meter",
    "meter-fill", "reset", "error", "forecast", "forecast-title", "forecast-description",
    "forecast-range", "chart-unit", "graph", "chart", "graph-empty", "tooltip", "chart-dates",
    "recent", "other-limits", "account-content", "updated", "preferences", "provider-settings",
    "mini-panel", "autostart", "panel-integration", "panel-label", "install-panel", "version",
    "service-list", "reload-services", "service-content", "stop-dialog", "stop-description",
    "cancel-stop", "confirm-stop",
  ]) el[id] = $(id);

  const nowSeconds = () => Date.now() / 1000;
  const round = (value) => Math.floor(value + 0.5);
  const remainingOf = (window) => Math.min(100, Math.max(0, 100 - window.usedPercent));
  const oneDecimal = (value) => String(round(value * 10) / 10);
  const fixed = (value) => value.toFixed(2);

  const dateTimeFormat = new Intl.DateTimeFormat("ru-RU", {
    day: "numeric", month: "short", hour: "2-digit", minute: "2-digit", hourCycle: "h23",
  });
  const clockFormat = new Intl.DateTimeFormat("ru-RU", {
    hour: "2-digit", minute: "2-digit", hourCycle: "h23",
  });
  const dayFormat = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "short" });
  const dateTime = (seconds) => dateTimeFormat.format(new Date(seconds * 1000));
  const clock = (seconds) => clockFormat.format(new Date(seconds * 1000));
  const day = (seconds) => dayFormat.format(new Date(seconds * 1000));

  function notice(message) {
    el.notice.textContent = message || "";
    el.notice.hidden = !message;
  }

  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  // The one way to the native side: a rejection is shown, then passed on for the caller to drop.
  function invoke(command, args) {
    return Promise.resolve()
      .then(() => api.invoke(command, args || {}))
      .catch((error) => {
        notice(errorText(error));
        throw error;
      });
  }

  function take(reply) {
    state = reply;
    render();
  }

  function fetchState() {
    return invoke("get_state").then(take);
  }

  function preference(key, value) {
    notice("");
    return invoke("set_preference", { key, value })
      .then(() => invoke("get_state"))
      .then(take)
      .catch(() => {});
  }

  function setMode(view) {
    mode = view;
    notice("");
    render();
    if (view === "services") loadServices();
  }

  function selected() {
    const enabled = (state.providers || []).filter((view) => view.enabled === true);
    const preferences = state.preferences || {};
    const p = enabled.find((view) => view.provider === preferences.selectedProvider) ||
      enabled[0] || null;
    let w = null;
    let h = null;
    if (p && p.usage && Array.isArray(p.usage.windows) && p.usage.windows.length) {
      const wanted = (preferences.selectedWindows || {})[p.provider];
      w = p.usage.windows.find((window) => window.id === wanted) || p.usage.windows[0];
      h = (state.history || {})[p.provider + "|" + w.id] || null;
    }
    const stale = !p || p.stale === true || !w ||
      (w.resetsAt != null && w.resetsAt !== 0 && w.resetsAt <= nowSeconds());
    return { enabled, p, w, h, stale };
  }

  function duration(window) {
    const m = window.durationMinutes;
    if (m === 300) return "5 часов";
    if (m === 10080) return "Недельный";
    if (m === 1440) return "Дневной";
    if (m >= 43200 && m <= 44640) return "Месячный";
    if (typeof m === "number" && m > 0) {
      if (m % 1440 === 0) return m / 1440 + " дн.";
      if (m % 60 === 0) return m / 60 + " ч.";
      return m + " мин.";
    }
    return window.name || "Лимит";
  }

  function optionText(window, provider) {
    if (window.name && window.name !== provider && window.name !== "Всего")
      return window.name + " · " + duration(window);
    return duration(window);
  }

  function resetText(t) {
    if (t == null || t === 0) return "Сервис не сообщил время сброса";
    const n = Math.max(0, Math.ceil((t - nowSeconds()) / 60));
    if (n === 0) return "Период завершен. Обновите лимиты";
    const days = Math.floor(n / 1440);
    const hours = Math.floor((n % 1440) / 60);
    const minutes = n % 60;
    let text = "Сброс через ";
    if (days > 0) text += days + " дн. ";
    if (hours > 0) text += hours + " ч. ";
    if (days === 0) text += minutes + " мин.";
    return text + " · " + dateTime(t);
  }

  function paragraph(parent, text, className) {
    const node = document.createElement("p");
    if (className) node.className = className;
    node.textContent = text;
    parent.append(node);
    return node;
  }

  function render() {
    if (!state) return;
    el.overview.hidden = mode !== "overview";
    el.preferences.hidden = mode !== "settings";
    el["service-list"].hidden = mode !== "services";
    el.refresh.hidden = mode !== "overview";
    el.services.hidden = mode !== "overview";
    el.title.textContent = mode === "settings" ? "Настройки"
      : mode === "services" ? "Локальные сервисы" : "Vornatil";
    el.settings.setAttribute("aria-label", mode === "overview" ? "Настройки" : "Назад к лимитам");
    el.refresh.disabled = state.refreshing === true;
    if (state.persistenceError) notice(state.persistenceError);

    if (mode === "settings") return renderSettings();
    if (mode === "services") return;
    renderOverview();
  }

  function renderOverview() {
    const { enabled, p, w, h, stale } = selected();
    const preferences = state.preferences || {};

    el.providers.replaceChildren();
    for (const view of enabled) {
      const button = document.createElement("button");
      button.type = "button";
      button.dataset.action = "provider";
      button.dataset.value = view.provider;
      button.setAttribute("aria-pressed", view === p ? "true" : "false");
      button.textContent = view.provider;
      el.providers.append(button);
    }
    el.providers.hidden = enabled.length < 2;

    if (!p) {
      el.empty.hidden = false;
      el.card.hidden = true;
      el.updated.textContent = "Все сервисы выключены";
      return;
    }
    el.empty.hidden = true;
    el.card.hidden = false;

    const usage = p.usage;
    el["provider-name"].textContent = p.provider;
    el.plan.textContent = (usage && usage.plan) || "";

    el.window.replaceChildren();
    for (const window of (usage && usage.windows) || []) {
      const option = new Option(optionText(window, p.provider), window.id);
      option.selected = window === w;
      el.window.append(option);
    }
    el.window.hidden = !w;

    const remaining = w ? remainingOf(w) : 0;
    el.remaining.textContent = stale ? "--" : round(remaining) + "%";
    el["remaining-label"].textContent = stale ? "нет свежих данных" : "осталось";
    el.meter.hidden = stale;
    el["meter-fill"].style.width = remaining + "%";
    el.meter.setAttribute("aria-valuenow", String(remaining));

    el.reset.textContent = w ? resetText(w.resetsAt) : "Войдите в локальный клиент этого сервиса";

    el.error.textContent = p.error || "";
    el.error.hidden = !p.error;

    renderHistory(h, stale, preferences.chart);

    el["other-limits"].replaceChildren();
    for (const window of (usage && usage.windows) || []) {
      if (window === w) continue;
      const row = document.createElement("div");
      row.className = "limit-row";
      const label = document.createElement("span");
      label.textContent = window.name === p.provider ? duration(window)
        : window.name + " · " + duration(window);
      const value = document.createElement("strong");
      value.textContent = stale ? "--" : round(remainingOf(window)) + "%";
      row.append(label, value);
      el["other-limits"].append(row);
    }

    renderAccount(usage);

    if (state.refreshing === true) el.updated.textContent = "Обновляю данные...";
    else if (usage)
      el.updated.textContent = "Обновлено в " + clock(usage.updatedAt) +
        (stale ? " · данные устарели" : "");
    else el.updated.textContent = "Ожидаю первое успешное обновление";
  }

  function renderAccount(usage) {
    const box = el["account-content"];
    box.replaceChildren();
    if (usage) {
      if (usage.email) paragraph(box, usage.email);
      if (usage.plan) paragraph(box, usage.plan);
      if (usage.spendUsed != null || usage.spendLimit != null) {
        let text = "";
        if (usage.spendUsed != null) text += "Использовано: " + String(usage.spendUsed) + " ";
        if (usage.spendLimit != null) text += "Лимит / баланс: " + String(usage.spendLimit) + " ";
        paragraph(box, text + (usage.currency == null ? "" : usage.currency));
      }
      const models = Array.isArray(usage.recentModels) ? usage.recentModels : [];
      if (models.length) {
        paragraph(box, "Модели в недавних сессиях: " + models.map((m) => m.model).join(", "));
        paragraph(box, "Выбранные модели сессий не показывают доли расхода.");
      }
    }
    if (!box.childElementCount) paragraph(box, "Сервис не сообщил данные аккаунта");
  }

  function renderHistory(h, stale, kind) {
    const f = h && !stale ? h.forecast : null;
    el.forecast.hidden = !f;
    if (f) {
      el["forecast-title"].textContent = f.exhaustionFraction >= 0.5
        ? "Лимит может закончиться раньше"
        : f.lowerRemaining < 10 ? "Запас небольшой"
        : f.medianRemaining >= 40 ? "Есть запас для экспериментов"
        : "Можно сохранять привычный темп";
      el["forecast-description"].textContent = f.exhaustionAt != null && f.exhaustionAt !== 0
        ? "При привычной нагрузке лимит может закончиться " + dateTime(f.exhaustionAt) + "."
        : "К сбросу останется около " + round(f.medianRemaining) + "% при привычной нагрузке.";
      let range = "";
      if (f.medianRemaining > 0)
        range += "Возможный остаток: " + round(f.lowerRemaining) + "-" +
          round(f.upperRemaining) + "% · ";
      range += f.historyDays + " дн. истории";
      if (f.usesWeekday === true) range += " · учтен день недели";
      el["forecast-range"].textContent = range;
    }

    for (const button of document.querySelectorAll('[data-action="chart"]'))
      button.setAttribute("aria-pressed", button.dataset.value === kind ? "true" : "false");
    el["chart-unit"].textContent = kind === "burn" ? "Темп, п.п./ч" : "Остаток, %";

    drawChart(h && Array.isArray(h.samples) ? h.samples : []);

    const seconds = h ? h.recentSeconds : null;
    const showRecent = typeof seconds === "number" && seconds >= 900 && !stale;
    el.recent.hidden = !showRecent;
    if (showRecent) {
      const minutes = round(seconds / 60);
      el.recent.textContent = h.recentUsed > 0.05
        ? "За " + minutes + " минут потрачено " + oneDecimal(h.recentUsed) + "% лимита"
        : "За " + minutes + " минут остаток не изменился";
    }
  }

  function svgNode(name, attributes, parent) {
    const node = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
    if (parent) parent.append(node);
    return node;
  }

  function showPlaceholder(text) {
    el["graph-empty"].textContent = text;
    el["graph-empty"].hidden = false;
  }

  function drawChart(samples) {
    const svg = el.chart;
    const width = Math.max(220, el.graph.clientWidth);
    const plot = width - 36;
    const burn = state && state.preferences && state.preferences.chart === "burn";
    const now = nowSeconds();
    const start = now - WEEK;
    const span = now - start;
    const x = (t) => (t - start) / span * plot;

    svg.replaceChildren();
    svg.setAttribute("viewBox", "0 0 " + width + " " + HEIGHT);
    chartPoints = samples;

    let buckets = null;
    let ymax = 100;
    if (burn) {
      const length = span / BUCKETS;
      buckets = Array.from({ length: BUCKETS }, (_, i) => ({
        start: start + i * length, used: 0, seconds: 0,
      }));
      for (let k = 1; k < samples.length; k++) {
        const a = samples[k - 1];
        const b = samples[k];
        if (b.startsSegment === true || b.transition != null || !(b.date > a.date) ||
            b.usedPercent < a.usedPercent) continue;
        const total = b.date - a.date;
        const first = Math.max(0, Math.floor((a.date - start) / span * BUCKETS));
        const last = Math.min(BUCKETS - 1, Math.floor((b.date - start) / span * BUCKETS));
        for (let i = first; i <= last; i++) {
          const bucket = buckets[i];
          const overlap = Math.min(b.date, bucket.start + length) - Math.max(a.date, bucket.start);
          if (overlap > 0) {
            bucket.used += (b.usedPercent - a.usedPercent) * overlap / total;
            bucket.seconds += overlap;
          }
        }
      }
      let highest = 0;
      for (const bucket of buckets) {
        bucket.rate = bucket.seconds > 0 ? bucket.used / bucket.seconds * 3600 : 0;
        highest = Math.max(highest, bucket.rate);
      }
      ymax = 1.1 * Math.max(1, highest);
    }
    const y = (v) => BOTTOM - v / ymax * (BOTTOM - TOP);

    for (const v of [ymax, ymax / 2, 0]) {
      svgNode("line", { class: "grid", x1: 0, x2: fixed(plot), y1: fixed(y(v)), y2: fixed(y(v)) },
        svg);
      const label = svgNode("text", {
        class: "axis", x: fixed(plot + 7), y: fixed(Math.min(HEIGHT - 2, Math.max(11, y(v) + 4))),
      }, svg);
      label.textContent = burn ? oneDecimal(v) : round(v) + "%";
    }

    el["graph-empty"].hidden = samples.length > 0;
    if (!samples.length) showPlaceholder("История начнется с первого успешного обновления");

    if (samples.length && burn) {
      let observed = false;
      for (const bucket of buckets) {
        if (!(bucket.seconds > 0)) continue;
        observed = true;
        const top = y(bucket.rate);
        svgNode("rect", {
          class: "bar", x: fixed(x(bucket.start) + 1), y: fixed(top),
          width: fixed(Math.max(1, plot / BUCKETS - 2)), height: fixed(Math.max(0.8, BOTTOM - top)),
        }, svg);
      }
      if (!observed) showPlaceholder("Для темпа нужны повторные наблюдения");
    } else if (samples.length) {
      let solid = "";
      let dashed = "";
      const point = (s) => [x(s.date), y(Math.min(100, Math.max(0, 100 - s.usedPercent)))];
      let previous = null;
      for (const s of samples) {
        const [X, Y] = point(s);
        if (previous) {
          const [Xq, Yq] = previous;
          if (X >= 0 && Xq <= plot) {
            const segment = "M" + fixed(Math.max(0, Xq)) + " " + fixed(Yq) +
              "L" + fixed(Math.min(plot, X)) + " " + fixed(Y);
            if (s.startsSegment === true || s.transition != null) dashed += segment;
            else solid += segment;
          }
        }
        if (s.transition != null && X >= 0 && X <= plot) {
          const mark = svgNode("circle", { class: "mark", cx: fixed(X), cy: fixed(Y), r: 3.2 }, svg);
          const title = svgNode("title", {}, mark);
          title.textContent = (s.transition === "reset" ? "Сброс"
            : s.transition === "correction" ? "Коррекция" : "Смена периода") +
            " · " + dateTime(s.date);
        }
        previous = [X, Y];
      }
      const line = svgNode("path", { class: "line", d: solid });
      const gap = svgNode("path", { class: "gap", d: dashed });
      svg.insertBefore(line, svg.firstChild);
      svg.insertBefore(gap, svg.firstChild);
      const lastSample = samples[samples.length - 1];
      if (lastSample.date >= start) {
        const [X, Y] = point(lastSample);
        svgNode("circle", { class: "mark last", cx: fixed(Math.min(plot, X)), cy: fixed(Y), r: 3 },
          svg);
      }
    }

    svg.setAttribute("aria-label", (burn ? "Темп расхода в процентных пунктах за час"
      : "Остаток лимита в процентах") + " за последние семь дней");

    el["chart-dates"].replaceChildren();
    for (let i = 0; i < 4; i++) {
      const label = document.createElement("span");
      label.textContent = i === 3 ? "сейчас" : day(start + i * span / 3);
      el["chart-dates"].append(label);
    }
  }

  function moveTooltip(event) {
    if (!state || !chartPoints.length || (state.preferences || {}).chart === "burn") return;
    const box = el.graph.getBoundingClientRect();
    const plot = box.width - 36;
    const pos = Math.min(plot, Math.max(0, event.clientX - box.left));
    const time = nowSeconds() - WEEK + pos / plot * WEEK;
    let low = 0;
    let high = chartPoints.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (chartPoints[middle].date < time) low = middle + 1;
      else high = middle;
    }
    const before = chartPoints[Math.max(0, low - 1)];
    const after = chartPoints[Math.min(chartPoints.length - 1, low)];
    const sample = Math.abs(before.date - time) < Math.abs(after.date - time) ? before : after;
    el.tooltip.textContent = dateTime(sample.date) + " · " + round(100 - sample.usedPercent) +
      "% осталось";
    el.tooltip.style.left = Math.max(0, Math.min(pos - 65, box.width - 225)) + "px";
    el.tooltip.style.top = "22px";
    el.tooltip.hidden = false;
  }

  function renderSettings() {
    const preferences = state.preferences || {};
    const enabled = preferences.enabled || {};
    el["provider-settings"].replaceChildren();
    for (const name of names) {
      const row = document.createElement("label");
      row.className = "setting";
      const label = document.createElement("span");
      label.textContent = name;
      const input = document.createElement("input");
      input.type = "checkbox";
      input.className = "switch";
      input.setAttribute("role", "switch");
      input.setAttribute("aria-label", name);
      input.checked = enabled[name] === true;
      input.addEventListener("change", () =>
        preference("provider", { name, enabled: input.checked }));
      row.append(label, input);
      el["provider-settings"].append(row);
    }
    el["mini-panel"].checked = preferences.miniPanel === true;
    el.autostart.checked = preferences.autostart === true;
    el["panel-integration"].hidden = !state.panelIntegration;
    el["panel-label"].textContent = "Проценты в панели " + (state.panelIntegration || "Linux");
    el.version.textContent = "Vornatil " + state.version;
  }

  function loadServices() {
    el["service-content"].textContent = "Читаю процессы...";
    return invoke("list_services").then((list) => {
      services = Array.isArray(list) ? list : [];
      const box = el["service-content"];
      box.replaceChildren();
      if (!services.length) paragraph(box, "Процессы разработки не найдены", "muted");
      for (const record of services) box.append(serviceRow(record));
    }, () => {
      el["service-content"].textContent = "Не удалось получить список процессов";
    });
  }

  function serviceRow(record) {
    const row = document.createElement("div");
    row.className = "service-row";
    const heading = document.createElement("strong");
    heading.textContent = record.name + " · PID " + record.pid;
    row.append(heading);
    if (record.project) paragraph(row, record.project, "muted");
    const stats = paragraph(row, "", "muted service-stats");
    for (const text of [
      round(record.cpuPercent == null ? 0 : record.cpuPercent) + "% CPU",
      record.memoryMb + " МБ RAM",
      clock(record.startedAt),
    ]) {
      const item = document.createElement("span");
      item.textContent = text;
      stats.append(item);
    }
    const stop = document.createElement("button");
    stop.type = "button";
    stop.className = "button";
    stop.textContent = "Завершить";
    stop.addEventListener("click", () => {
      pendingStop = record;
      el["stop-description"].textContent = record.name + ", PID " + record.pid +
        (record.project ? " · " + record.project : "");
      if (!el["stop-dialog"].open) el["stop-dialog"].showModal();
    });
    row.append(stop);
    return row;
  }

  function confirmStop() {
    const record = pendingStop;
    pendingStop = null;
    el["stop-dialog"].close();
    if (!record) return;
    invoke("stop_service", { service: record }).then(loadServices).catch(() => {});
  }

  function attach() {
    document.addEventListener("click", (event) => {
      const target = event.target instanceof Element ? event.target.closest("[data-action]") : null;
      if (!target) return;
      const action = target.dataset.action;
      if (action === "settings") setMode("settings");
      else if (action === "overview") setMode("overview");
      else if (action === "provider") preference("selectedProvider", target.dataset.value);
      else if (action === "chart") preference("chart", target.dataset.value);
    });
    el.refresh.addEventListener("click", () => {
      notice("");
      invoke("refresh").catch(() => {});
    });
    el.services.addEventListener("click", () => setMode("services"));
    el.settings.addEventListener("click", () =>
      setMode(mode === "overview" ? "settings" : "overview"));
    el.close.addEventListener("click", hide);
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && !el["stop-dialog"].open) hide();
    });
    el.window.addEventListener("change", () => {
      const { p } = state ? selected() : {};
      if (p) preference("selectedWindow", { provider: p.provider, id: el.window.value });
    });
    el["mini-panel"].addEventListener("change", () =>
      preference("miniPanel", el["mini-panel"].checked));
    el.autostart.addEventListener("change", () => preference("autostart", el.autostart.checked));
    el["install-panel"].addEventListener("click", () => {
      invoke("install_panel").then((text) => notice(String(text))).catch(() => {});
    });
    el["reload-services"].addEventListener("click", loadServices);
    el["cancel-stop"].addEventListener("click", () => {
      pendingStop = null;
      el["stop-dialog"].close();
    });
    el["confirm-stop"].addEventListener("click", confirmStop);
    el.graph.addEventListener("pointermove", moveTooltip);
    el.graph.addEventListener("pointerleave", () => { el.tooltip.hidden = true; });
    new ResizeObserver(() => {
      if (state && mode === "overview") {
        const { h } = selected();
        drawChart(h && Array.isArray(h.samples) ? h.samples : []);
      }
    }).observe(el.graph);
  }

  function hide() {
    Promise.resolve().then(() => api.window.hide()).catch(() => {});
  }

  // Outside the application no state can ever arrive, so the controls stay inert.
  if (!api) {
    notice("Откройте установленное приложение Vornatil.");
    return;
  }
  attach();
  api.listen("usage-updated", take);
  fetchState().then(() => invoke("frontend_ready")).catch(() => {});
  api.window.onFocusChanged((focused) => {
    if (focused === true) fetchState().catch(() => {});
  });
})();
