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
  // A window's samples as the bridge gives them, in columns: sample k of `c` stands at index
  // c.from + k of c.date and c.usedPercent, and under that index in the Maps c.startsSegment and
  // c.transition unless it is false or null (`startsAt`, `transitionAt`).
  const NO_SAMPLES = { date: [], usedPercent: [], startsSegment: new Map(),
    transition: new Map(), from: 0, length: 0 };
  let chartPoints = NO_SAMPLES;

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
  // Read through the bridge, which keeps the samples of a history in pieces and reads the
  // columns from those, making no object for a sample.
  const samplesOf = (h) =>
    (h && window.__vornatilSampleColumns && window.__vornatilSampleColumns(h, "samples")) ||
    NO_SAMPLES;
  // The samples of `c` from its sample `from` on, sharing its columns.
  const samplesFrom = (c, from) => ({ date: c.date, usedPercent: c.usedPercent,
    startsSegment: c.startsSegment, transition: c.transition, from: c.from + from,
    length: c.length - from });
  // `dateAt` takes a sample's number k; `startsAt` and `transitionAt` its index j = c.from + k.
  const dateAt = (c, k) => c.date[c.from + k];
  const startsAt = (c, j) => c.startsSegment.has(j) ? c.startsSegment.get(j) : false;
  const transitionAt = (c, j) => c.transition.has(j) ? c.transition.get(j) : null;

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

  // Every state is drawn in full, but the document is touched only where the drawing differs
  // from what is shown: a state that brings nothing new leaves the page as it is.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }
  function setHidden(node, hidden) {
    if (node.hidden !== hidden) node.hidden = hidden;
  }
  function setAttribute(node, name, value) {
    if (node.getAttribute(name) !== value) node.setAttribute(name, value);
  }
  // Fills `node` anew through `fill` unless it was last filled for the same `key`.
  const filledFor = new WeakMap();
  function refill(node, key, fill) {
    if (filledFor.get(node) === key) return;
    node.replaceChildren();
    fill();
    filledFor.set(node, key);
  }

  function notice(message) {
    setText(el.notice, message || "");
    setHidden(el.notice, !message);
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
    setHidden(el.overview, mode !== "overview");
    setHidden(el.preferences, mode !== "settings");
    setHidden(el["service-list"], mode !== "services");
    setHidden(el.refresh, mode !== "overview");
    setHidden(el.services, mode !== "overview");
    setText(el.title, mode === "settings" ? "Настройки"
      : mode === "services" ? "Локальные сервисы" : "Vornatil");
    setAttribute(el.settings, "aria-label", mode === "overview" ? "Настройки" : "Назад к лимитам");
    if (el.refresh.disabled !== (state.refreshing === true))
      el.refresh.disabled = state.refreshing === true;
    if (state.persistenceError) notice(state.persistenceError);

    if (mode === "settings") return renderSettings();
    if (mode === "services") return;
    renderOverview();
  }

  function renderOverview() {
    const { enabled, p, w, h, stale } = selected();
    const preferences = state.preferences || {};

    refill(el.providers, JSON.stringify([enabled.map((view) => view.provider), p && p.provider]),
      () => {
        for (const view of enabled) {
          const button = document.createElement("button");
          button.type = "button";
          button.dataset.action = "provider";
          button.dataset.value = view.provider;
          button.setAttribute("aria-pressed", view === p ? "true" : "false");
          button.textContent = view.provider;
          el.providers.append(button);
        }
      });
    setHidden(el.providers, enabled.length < 2);

    if (!p) {
      setHidden(el.empty, false);
      setHidden(el.card, true);
      setText(el.updated, "Все сервисы выключены");
      return;
    }
    setHidden(el.empty, true);
    setHidden(el.card, false);

    const usage = p.usage;
    const windows = (usage && usage.windows) || [];
    setText(el["provider-name"], p.provider);
    setText(el.plan, (usage && usage.plan) || "");

    const options = windows.map((window) => [optionText(window, p.provider), window.id]);
    refill(el.window, JSON.stringify(options), () => {
      for (const [text, id] of options) el.window.append(new Option(text, id));
    });
    // Also puts back a choice the user made that was not taken.
    const chosen = windows.indexOf(w);
    if (el.window.selectedIndex !== chosen) el.window.selectedIndex = chosen;
    setHidden(el.window, !w);

    const remaining = w ? remainingOf(w) : 0;
    setText(el.remaining, stale ? "--" : round(remaining) + "%");
    setText(el["remaining-label"], stale ? "нет свежих данных" : "осталось");
    setHidden(el.meter, stale);
    const fill = el["meter-fill"];
    if (fill.style.width !== remaining + "%") {
      // A move of less than a device pixel shows nothing to animate, yet its quarter second of
      // frames costs both processes as much as a visible one.
      const moved = Math.abs(parseFloat(fill.style.width) - remaining) / 100 *
        el.meter.clientWidth * devicePixels();
      fill.style.transition = moved < 1 ? "none" : "";
      fill.style.width = remaining + "%";
    }
    setAttribute(el.meter, "aria-valuenow", String(remaining));

    setText(el.reset, w ? resetText(w.resetsAt) : "Войдите в локальный клиент этого сервиса");

    setText(el.error, p.error || "");
    setHidden(el.error, !p.error);

    renderHistory(h, stale, preferences.chart);

    const rows = windows.filter((window) => window !== w).map((window) => [
      window.name === p.provider ? duration(window) : window.name + " · " + duration(window),
      stale ? "--" : round(remainingOf(window)) + "%",
    ]);
    const box = el["other-limits"];
    const filled = JSON.stringify(rows);
    // New figures in the same rows only change their text.
    if (box.children.length === rows.length && rows.length) {
      rows.forEach(([text, figure], i) => {
        setText(box.children[i].firstElementChild, text);
        setText(box.children[i].lastElementChild, figure);
      });
      filledFor.set(box, filled);
    }
    refill(box, filled, () => {
      for (const [text, figure] of rows) {
        const row = document.createElement("div");
        row.className = "limit-row";
        const label = document.createElement("span");
        label.textContent = text;
        const value = document.createElement("strong");
        value.textContent = figure;
        row.append(label, value);
        box.append(row);
      }
    });

    renderAccount(usage);

    if (state.refreshing === true) setText(el.updated, "Обновляю данные...");
    else if (usage)
      setText(el.updated, "Обновлено в " + clock(usage.updatedAt) +
        (stale ? " · данные устарели" : ""));
    else setText(el.updated, "Ожидаю первое успешное обновление");
  }

  function renderAccount(usage) {
    const lines = [];
    if (usage) {
      if (usage.email) lines.push(usage.email);
      if (usage.plan) lines.push(usage.plan);
      if (usage.spendUsed != null || usage.spendLimit != null) {
        let text = "";
        if (usage.spendUsed != null) text += "Использовано: " + String(usage.spendUsed) + " ";
        if (usage.spendLimit != null) text += "Лимит / баланс: " + String(usage.spendLimit) + " ";
        lines.push(text + (usage.currency == null ? "" : usage.currency));
      }
      const models = Array.isArray(usage.recentModels) ? usage.recentModels : [];
      if (models.length) {
        lines.push("Модели в недавних сессиях: " + models.map((m) => m.model).join(", "));
        lines.push("Выбранные модели сессий не показывают доли расхода.");
      }
    }
    if (!lines.length) lines.push("Сервис не сообщил данные аккаунта");
    const box = el["account-content"];
    refill(box, JSON.stringify(lines), () => {
      for (const line of lines) paragraph(box, line);
    });
  }

  function renderHistory(h, stale, kind) {
    const f = h && !stale ? h.forecast : null;
    setHidden(el.forecast, !f);
    if (f) {
      setText(el["forecast-title"], f.exhaustionFraction >= 0.5
        ? "Лимит может закончиться раньше"
        : f.lowerRemaining < 10 ? "Запас небольшой"
        : f.medianRemaining >= 40 ? "Есть запас для экспериментов"
        : "Можно сохранять привычный темп");
      setText(el["forecast-description"], f.exhaustionAt != null && f.exhaustionAt !== 0
        ? "При привычной нагрузке лимит может закончиться " + dateTime(f.exhaustionAt) + "."
        : "К сбросу останется около " + round(f.medianRemaining) + "% при привычной нагрузке.");
      let range = "";
      if (f.medianRemaining > 0)
        range += "Возможный остаток: " + round(f.lowerRemaining) + "-" +
          round(f.upperRemaining) + "% · ";
      range += f.historyDays + " дн. истории";
      if (f.usesWeekday === true) range += " · учтен день недели";
      setText(el["forecast-range"], range);
    }

    for (const button of document.querySelectorAll('[data-action="chart"]'))
      setAttribute(button, "aria-pressed", button.dataset.value === kind ? "true" : "false");
    setText(el["chart-unit"], kind === "burn" ? "Темп, п.п./ч" : "Остаток, %");

    drawChart(samplesOf(h));

    const seconds = h ? h.recentSeconds : null;
    const showRecent = typeof seconds === "number" && seconds >= 900 && !stale;
    setHidden(el.recent, !showRecent);
    if (showRecent) {
      const minutes = round(seconds / 60);
      setText(el.recent, h.recentUsed > 0.05
        ? "За " + minutes + " минут потрачено " + oneDecimal(h.recentUsed) + "% лимита"
        : "За " + minutes + " минут остаток не изменился");
    }
  }

  function svgNode(name, attributes, parent) {
    const node = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
    if (parent) parent.append(node);
    return node;
  }

  function showPlaceholder(text) {
    setText(el["graph-empty"], text);
    setHidden(el["graph-empty"], false);
  }

  // The rate of use in 56 buckets of three hours over the week up to `start` + `span`.
  function rateBuckets(samples, start, span) {
    const length = span / BUCKETS;
    const buckets = Array.from({ length: BUCKETS }, (_, i) => ({
      start: start + i * length, used: 0, seconds: 0,
    }));
    const { date, usedPercent } = samples;
    for (let k = 1; k < samples.length; k++) {
      const j = samples.from + k;
      const aDate = date[j - 1];
      const bDate = date[j];
      const aUsed = usedPercent[j - 1];
      const bUsed = usedPercent[j];
      if (startsAt(samples, j) === true || transitionAt(samples, j) != null ||
          !(bDate > aDate) || bUsed < aUsed) continue;
      const total = bDate - aDate;
      const first = Math.max(0, Math.floor((aDate - start) / span * BUCKETS));
      const last = Math.min(BUCKETS - 1, Math.floor((bDate - start) / span * BUCKETS));
      for (let i = first; i <= last; i++) {
        const bucket = buckets[i];
        const overlap = Math.min(bDate, bucket.start + length) - Math.max(aDate, bucket.start);
        if (overlap > 0) {
          bucket.used += (bUsed - aUsed) * overlap / total;
          bucket.seconds += overlap;
        }
      }
    }
    for (const bucket of buckets)
      bucket.rate = bucket.seconds > 0 ? bucket.used / bucket.seconds * 3600 : 0;
    return buckets;
  }

  // The remaining line, drawn as far as its samples go and kept between drawings, so that
  // samples added at the end, or the oldest gone as the week moves on, are drawn without going
  // over the week again. The solid path is cut down to what a column of device pixels can show:
  // in every column the first, lowest, highest and last point of a chain of joined segments, in
  // their order (a column with four points or fewer keeps them all). Only the points kept are
  // formatted.
  function newLine(x, y, plot, scale) {
    return { x, y, plot, scale, count: 0, Xq: 0, Yq: 0, gap: "", solid: "", chained: false,
      tailX: 0, tailY: 0, previous: null, column: 0, columnX: [], columnY: [], marks: [],
      checkpoints: [] };
  }

  const linePoint = (X, Y) => fixed(X) + " " + fixed(Y);

  // The segments the open column adds after `previous`, and the point it ends on.
  function columnPath(line) {
    const xs = line.columnX;
    const ys = line.columnY;
    const n = xs.length;
    let path = "";
    let previous = line.previous;
    const keep = (k) => {
      const next = linePoint(xs[k], ys[k]);
      if (previous !== null) path += "M" + previous + "L" + next;
      previous = next;
    };
    if (n <= 4) {
      for (let k = 0; k < n; k++) keep(k);
    } else {
      let low = 0;
      let high = 0;
      for (let k = 1; k < n; k++) {
        if (ys[k] < ys[low]) low = k;
        if (ys[k] > ys[high]) high = k;
      }
      const lower = Math.min(low, high);
      const upper = Math.max(low, high);
      keep(0);
      if (lower !== 0) keep(lower);
      if (upper !== lower) keep(upper);
      if (n - 1 !== upper) keep(n - 1);
    }
    return { path, previous };
  }

  function closeColumn(line) {
    const { path, previous } = columnPath(line);
    line.solid += path;
    line.previous = previous;
    line.columnX.length = 0;
    line.columnY.length = 0;
  }

  function chainPoint(line, X, Y) {
    const column = Math.floor(X * line.scale);
    if (line.columnX.length && column !== line.column) closeColumn(line);
    if (!line.columnX.length) line.column = column;
    line.columnX.push(X);
    line.columnY.push(Y);
    line.tailX = X;
    line.tailY = Y;
  }

  // How the line stands before its sample `k`, taken as each column of pixels begins.
  function checkpoint(line, k) {
    return { k, Xq: line.Xq, Yq: line.Yq, chained: line.chained, tailX: line.tailX,
      tailY: line.tailY, previous: line.previous, column: line.column,
      columnX: line.columnX.slice(), columnY: line.columnY.slice(), solid: line.solid.length,
      gap: line.gap.length, marks: line.marks.length };
  }

  function sameArray(a, b) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  function standsAt(line, point) {
    return line.Xq === point.Xq && line.Yq === point.Yq && line.chained === point.chained &&
      line.tailX === point.tailX && line.tailY === point.tailY &&
      line.previous === point.previous && line.column === point.column &&
      sameArray(line.columnX, point.columnX) && sameArray(line.columnY, point.columnY);
  }

  // Run for every sample of the week each time the axis is placed, so kept to its common case,
  // a segment that goes on the chain; the rest is `stepAside`.
  function step(line, samples, k) {
    const points = line.checkpoints;
    if (line.columnX.length &&
        (!points.length || points[points.length - 1].column !== line.column))
      points.push(checkpoint(line, k));
    const j = samples.from + k;
    const date = samples.date[j];
    const startsSegment = startsAt(samples, j);
    const transition = transitionAt(samples, j);
    const X = line.x(date);
    const Y = line.y(Math.min(100, Math.max(0, 100 - samples.usedPercent[j])));
    if (k > 0 && X >= 0 && line.Xq <= line.plot) {
      if (startsSegment !== true && transition == null && line.chained &&
          line.tailX === Math.max(0, line.Xq) && line.tailY === line.Yq)
        chainPoint(line, Math.min(line.plot, X), Y);
      else stepAside(line, startsSegment === true || transition != null, X, Y);
    }
    if (transition != null && X >= 0 && X <= line.plot) line.marks.push([transition, date, X, Y]);
    line.Xq = X;
    line.Yq = Y;
  }

  // A gap before the point (X, Y) of a sample, when it starts a segment or a transition, or the
  // chain begun anew there.
  function stepAside(line, gap, X, Y) {
    const ax = Math.max(0, line.Xq);
    const bx = Math.min(line.plot, X);
    if (gap) {
      line.gap += "M" + linePoint(ax, line.Yq) + "L" + linePoint(bx, Y);
      return;
    }
    closeColumn(line);
    line.previous = null;
    line.chained = true;
    chainPoint(line, ax, line.Yq);
    chainPoint(line, bx, Y);
  }

  function extendLine(line, samples) {
    for (let k = line.count; k < samples.length; k++) step(line, samples, k);
    line.count = samples.length;
    return line;
  }

  // The line `old` drew for samples that have since lost their first `dropped` (the oldest, as
  // the week moves on) and may have more at the end. Drawn anew from the first sample only until
  // it stands as the old line stood at the same sample, which is a column of pixels or two
  // later: from there on the old drawing is the new one.
  function resumeLine(old, dropped, samples) {
    const line = newLine(old.x, old.y, old.plot, old.scale);
    const points = old.checkpoints;
    const end = old.count - dropped;
    let c = 0;
    for (let k = 0; k < end; k++) {
      while (c < points.length && points[c].k < k + dropped) c++;
      const at = points[c];
      if (k > 0 && at && at.k === k + dropped && standsAt(line, at)) {
        const moved = (point) => ({ ...point, k: point.k - dropped,
          solid: point.solid - at.solid + line.solid.length,
          gap: point.gap - at.gap + line.gap.length,
          marks: point.marks - at.marks + line.marks.length });
        for (let i = c; i < points.length; i++) line.checkpoints.push(moved(points[i]));
        line.solid += old.solid.slice(at.solid);
        line.gap += old.gap.slice(at.gap);
        for (let i = at.marks; i < old.marks.length; i++) line.marks.push(old.marks[i]);
        Object.assign(line, { Xq: old.Xq, Yq: old.Yq, chained: old.chained, tailX: old.tailX,
          tailY: old.tailY, previous: old.previous, column: old.column,
          columnX: old.columnX.slice(), columnY: old.columnY.slice() });
        break;
      }
      step(line, samples, k);
    }
    line.count = end;
    return line;
  }

  // Where a time falls on the axis placed at `now`, in units of a plot `plot` wide.
  function timeAxis(now, plot) {
    const start = now - WEEK;
    const span = now - start;
    return (t) => (t - start) / span * plot;
  }

  // Whether the samples ascend by date, as the history gives them; found once for each array.
  const ascendingFor = new WeakMap();
  function ascending(samples) {
    let known = ascendingFor.get(samples);
    if (known === undefined) {
      known = true;
      for (let k = 0; k < samples.length && known; k++)
        known = typeof dateAt(samples, k) === "number" &&
          (k === 0 || dateAt(samples, k - 1) <= dateAt(samples, k));
      ascendingFor.set(samples, known);
    }
    return known;
  }

  // How many of the ascending samples lie left of the plot on the axis `x`, and how many not
  // right of it: which segments and marks are drawn follows from these two alone.
  function plotEnds(samples, x, plot) {
    const first = (past) => {
      let low = 0;
      let high = samples.length;
      while (low < high) {
        const middle = (low + high) >> 1;
        if (past(x(dateAt(samples, middle)))) high = middle;
        else low = middle + 1;
      }
      return low;
    };
    return [first((X) => X >= 0), first((X) => X > plot)];
  }

  // What the chart shows, as records of its nodes in document order, and the placeholder text.
  // `line` is the remaining line drawn for the samples before its count on the same axis, if any.
  function chartNodes(samples, width, burn, now, line) {
    const plot = width - 36;
    const start = now - WEEK;
    const span = now - start;
    const x = timeAxis(now, plot);
    const nodes = [];
    let placeholder = samples.length ? null : "История начнется с первого успешного обновления";

    let buckets = null;
    let ymax = 100;
    if (burn) {
      buckets = rateBuckets(samples, start, span);
      let highest = 0;
      for (const bucket of buckets) highest = Math.max(highest, bucket.rate);
      ymax = 1.1 * Math.max(1, highest);
    }
    const y = (v) => BOTTOM - v / ymax * (BOTTOM - TOP);

    for (const v of [ymax, ymax / 2, 0]) {
      nodes.push({ tag: "line", attributes: {
        class: "grid", x1: 0, x2: fixed(plot), y1: fixed(y(v)), y2: fixed(y(v)) } });
      nodes.push({ tag: "text", attributes: {
        class: "axis", x: fixed(plot + 7), y: fixed(Math.min(HEIGHT - 2, Math.max(11, y(v) + 4))),
      }, text: burn ? oneDecimal(v) : round(v) + "%" });
    }

    if (samples.length && burn) {
      let observed = false;
      for (const bucket of buckets) {
        if (!(bucket.seconds > 0)) continue;
        observed = true;
        const top = y(bucket.rate);
        nodes.push({ tag: "rect", attributes: {
          class: "bar", x: fixed(x(bucket.start) + 1), y: fixed(top),
          width: fixed(Math.max(1, plot / BUCKETS - 2)), height: fixed(Math.max(0.8, BOTTOM - top)),
        } });
      }
      if (!observed) placeholder = "Для темпа нужны повторные наблюдения";
    } else if (samples.length) {
      line = extendLine(line || newLine(x, y, plot, devicePixels()), samples);
      nodes.unshift({ tag: "path", attributes: { class: "gap", d: line.gap } },
        { tag: "path", attributes: { class: "line", d: line.solid + columnPath(line).path } });
      for (const [transition, date, X, Y] of line.marks) {
        nodes.push({
          tag: "circle", attributes: { class: "mark", cx: fixed(X), cy: fixed(Y), r: 3.2 },
          title: (transition === "reset" ? "Сброс"
            : transition === "correction" ? "Коррекция" : "Смена периода") +
            " · " + dateTime(date),
        });
      }
      const last = samples.from + samples.length - 1;
      if (samples.date[last] >= start) {
        const X = x(samples.date[last]);
        const Y = y(Math.min(100, Math.max(0, 100 - samples.usedPercent[last])));
        nodes.push({ tag: "circle",
          attributes: { class: "mark last", cx: fixed(Math.min(plot, X)), cy: fixed(Y), r: 3 } });
      }
    }
    return { nodes, placeholder, line };
  }

  const devicePixels = () => window.devicePixelRatio || 1;

  // Sets what differs where the chart shown has the same nodes as `nodes`, which a new sample or
  // a moved axis leaves as they were: nodes made anew cost the engine far more than a changed
  // attribute. Returns whether it could.
  function patchChart(svg, nodes) {
    const shown = svg.children;
    if (shown.length !== nodes.length) return false;
    for (let i = 0; i < nodes.length; i++) {
      const node = shown[i];
      const record = nodes[i];
      const names = Object.keys(record.attributes);
      if (node.localName !== record.tag || node.attributes.length !== names.length ||
          !names.every((name) => node.hasAttribute(name)) ||
          (record.title != null) !== (node.firstElementChild !== null)) return false;
    }
    for (let i = 0; i < nodes.length; i++) {
      const node = shown[i];
      const record = nodes[i];
      for (const [name, value] of Object.entries(record.attributes))
        setAttribute(node, name, String(value));
      if (record.text != null) setText(node, String(record.text));
      if (record.title != null) setText(node.firstElementChild, record.title);
    }
    return true;
  }

  // What the chart shows now, the moment its time axis was placed at, and the samples it was
  // given with the first of them it drew.
  let drawn = {
    key: null, width: 0, burn: null, axisNow: 0, samples: NO_SAMPLES, given: null, cut: 0,
    placeholder: null, line: null,
  };

  // Whether sample i of `a` and sample k of `b` are the same.
  function sameSample(a, i, b, k) {
    const p = a.from + i;
    const q = b.from + k;
    return a.date[p] === b.date[q] && a.usedPercent[p] === b.usedPercent[q] &&
      startsAt(a, p) === startsAt(b, q) && transitionAt(a, p) === transitionAt(b, q);
  }

  function drawChart(given) {
    const svg = el.chart;
    const width = Math.max(220, el.graph.clientWidth);
    const burn = state && state.preferences && state.preferences.chart === "burn";
    const now = nowSeconds();
    const plot = width - 36;
    chartPoints = given;

    // Of the samples left of the plot only the last draws anything, the start of the segment
    // after it, so the line is drawn from that one on: a sample leaving the week then drops out
    // at the start, as when the history prunes it, and the line is drawn on from the old one.
    let samples = given;
    let cut = 0;
    if (!burn && ascending(given)) {
      cut = Math.max(0, plotEnds(given, timeAxis(now, plot), plot)[0] - 1);
      if (drawn.given === given && drawn.cut === cut) samples = drawn.samples;
      else if (cut) samples = samplesFrom(given, cut);
    }

    // The same samples at the same place draw the same chart, and samples added after them only
    // extend the line drawn; unchanged pieces of the event even bring the very same objects.
    const placed = !burn && drawn.burn === false && drawn.width === width;
    const before = drawn.samples;
    // The oldest samples leave as the week moves on.
    let dropped = 0;
    if (placed && before !== samples && samples.length)
      while (dropped < before.length && dateAt(before, dropped) < dateAt(samples, 0)) dropped++;
    let kept = placed && (before === samples || before.length - dropped <= samples.length);
    for (let i = dropped; kept && before !== samples && i < before.length; i++)
      kept = sameSample(before, i, samples, i - dropped);
    const same = kept && dropped === 0 && before.length === samples.length;
    // The remaining line only slides with the clock: it stays put while the axis has moved by
    // less than a quarter of a device pixel, and placing it anew would draw no other segments or
    // marks. So a sample that has passed an end of the plot meanwhile places it, and so does a
    // new one newer than the axis; only the first sample may leave by the left end, which takes
    // nothing away unless it is marked or the only one. The rate bars change height as their
    // buckets move, so they follow the clock at every drawing.
    const moved = Math.abs(now - drawn.axisNow) / WEEK * plot * devicePixels();
    let still = kept && moved < 0.25 && ascending(given);
    if (still) {
      const [left, right] = plotEnds(samples, timeAxis(drawn.axisNow, plot), plot);
      const [nowLeft, nowRight] = plotEnds(samples, timeAxis(now, plot), plot);
      const added = samples.length - (before.length - dropped);
      still = right === nowRight && (added === 0 || right === samples.length) &&
        (left === nowLeft || Math.max(left, nowLeft) === 1 && samples.length > 1 &&
          transitionAt(samples, samples.from) == null);
    }
    const axisNow = still ? drawn.axisNow : now;
    if (!(still && same)) {
      let line = still && drawn.line && drawn.line.scale === devicePixels() ? drawn.line : null;
      if (line && dropped) line = resumeLine(line, dropped, samples);
      const drawing = chartNodes(samples, width, burn, axisNow, line);
      const { nodes, placeholder } = drawing;
      const key = JSON.stringify(nodes);
      if ((key !== drawn.key || drawn.width !== width) && !patchChart(svg, nodes)) {
        svg.replaceChildren();
        for (const record of nodes) {
          const node = svgNode(record.tag, record.attributes, svg);
          if (record.text != null) node.textContent = record.text;
          if (record.title != null) svgNode("title", {}, node).textContent = record.title;
        }
      }
      drawn = { key, width, burn, axisNow, samples, placeholder, line: drawing.line };
    }
    drawn.given = given;
    drawn.cut = cut;
    const placeholder = drawn.placeholder;
    setAttribute(svg, "viewBox", "0 0 " + width + " " + HEIGHT);

    if (placeholder) showPlaceholder(placeholder);
    else setHidden(el["graph-empty"], true);

    setAttribute(svg, "aria-label", (burn ? "Темп расхода в процентных пунктах за час"
      : "Остаток лимита в процентах") + " за последние семь дней");

    const dates = el["chart-dates"];
    if (dates.children.length !== 4) {
      dates.replaceChildren();
      for (let i = 0; i < 4; i++) dates.append(document.createElement("span"));
    }
    const start = now - WEEK;
    for (let i = 0; i < 4; i++)
      setText(dates.children[i], i === 3 ? "сейчас" : day(start + i * (now - start) / 3));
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
      if (dateAt(chartPoints, middle) < time) low = middle + 1;
      else high = middle;
    }
    const before = Math.max(0, low - 1);
    const after = Math.min(chartPoints.length - 1, low);
    const k = Math.abs(dateAt(chartPoints, before) - time) <
      Math.abs(dateAt(chartPoints, after) - time) ? before : after;
    el.tooltip.textContent = dateTime(dateAt(chartPoints, k)) + " · " +
      round(100 - chartPoints.usedPercent[chartPoints.from + k]) + "% осталось";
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
        drawChart(samplesOf(h));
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
