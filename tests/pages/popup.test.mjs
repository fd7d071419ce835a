import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { calls, hidden, pageSuite, settle, text } from "./harness.mjs";
import {
  DAY, HOUR, NOW, codex, forecast, history, sample, snapshot, usage, view, window_,
} from "./fixtures.mjs";

const { show, done } = pageSuite({ now: NOW });

const popup = (state, options = {}) => show({ state, ...options });

const texts = (page, selector) => page.locator(selector).evaluateAll(
  (nodes) => nodes.map((node) => node.textContent));

const twoWindows = [
  window_("codex-5h", "Codex", 37.4),
  window_("codex-week", "Codex", 12.5, { durationMinutes: 10080, resetsAt: NOW + 3 * DAY }),
];

describe("shown service and window", () => {
  const cases = [
    {
      name: "the selected enabled service, its buttons and the rounded figure",
      state: snapshot({
        providers: [codex(twoWindows), view("Cursor", {
          usage: usage("Cursor", [window_("cursor-total", "Всего", 57.5)]),
        })],
        preferences: { selectedProvider: "Cursor" },
      }),
      expect: {
        name: "Cursor", buttons: ["Codex", "Cursor"], pressed: ["Cursor"], remaining: "43%",
        label: "осталось", meter: true, picker: "cursor-total", others: [],
      },
    },
    {
      name: "a selected service that is disabled gives the first enabled one",
      state: snapshot({
        providers: [codex(twoWindows), view("Claude", {
          enabled: false, usage: usage("Claude", [window_("claude-5h", "Claude", 1)]),
        })],
        preferences: { selectedProvider: "Claude" },
      }),
      expect: {
        name: "Codex", buttons: ["Codex"], pressed: ["Codex"], switchHidden: true,
        remaining: "63%", label: "осталось", meter: true, picker: "codex-5h",
        others: ["Недельный|88%"],
      },
    },
    {
      name: "a selected window id the record no longer has gives the first window",
      state: snapshot({
        providers: [codex(twoWindows)],
        preferences: { selectedWindows: { Codex: "codex-gone" } },
      }),
      expect: { name: "Codex", remaining: "63%", picker: "codex-5h", others: ["Недельный|88%"] },
    },
    {
      name: "the selected window of the service",
      state: snapshot({
        providers: [codex(twoWindows)],
        preferences: { selectedWindows: { Codex: "codex-week" } },
      }),
      expect: { name: "Codex", remaining: "88%", picker: "codex-week", others: ["5 часов|63%"] },
    },
    {
      name: "a service without a usage record",
      state: snapshot({ providers: [view("Codex")] }),
      expect: {
        name: "Codex", remaining: "--", label: "нет свежих данных", meter: false,
        pickerHidden: true, reset: "Войдите в локальный клиент этого сервиса", others: [],
        account: ["Сервис не сообщил данные аккаунта"],
        footer: "Ожидаю первое успешное обновление",
      },
    },
    {
      name: "a failed fetch beside an older record: the error, stale figures and footer",
      state: snapshot({
        providers: [codex(twoWindows, {}, { error: "Codex не ответил вовремя.", stale: true })],
      }),
      expect: {
        remaining: "--", label: "нет свежих данных", meter: false, error: "Codex не ответил вовремя.",
        others: ["Недельный|--"], footer: "Обновлено в 14:04 · данные устарели",
      },
    },
    {
      name: "a reset time that has passed makes every figure stale",
      state: snapshot({
        providers: [codex([window_("codex-5h", "Codex", 30, { resetsAt: NOW - 10 }),
          twoWindows[1]])],
        history: { "Codex|codex-5h": history([sample(NOW - HOUR, 30)], {
          recentSeconds: 3600, recentUsed: 2, forecast: forecast(),
        }) },
      }),
      expect: {
        remaining: "--", label: "нет свежих данных", meter: false,
        reset: "Период завершен. Обновите лимиты", others: ["Недельный|--"], forecast: false,
        recent: false, footer: "Обновлено в 14:04 · данные устарели",
      },
    },
    {
      name: "a reset time of exactly now is stale",
      state: snapshot({ providers: [codex([window_("codex-5h", "Codex", 30, { resetsAt: NOW })])] }),
      expect: { remaining: "--", reset: "Период завершен. Обновите лимиты" },
    },
    {
      name: "a reset time of 0 means not reported, not passed",
      state: snapshot({ providers: [codex([window_("codex-5h", "Codex", 30, { resetsAt: 0 })])] }),
      expect: { remaining: "70%", meter: true, reset: "Сервис не сообщил время сброса" },
    },
    {
      name: "a refresh running",
      state: snapshot({ providers: [codex(twoWindows)], refreshing: true }),
      expect: { remaining: "63%", footer: "Обновляю данные...", refreshDisabled: true },
    },
  ];
  for (const { name, state, expect } of cases) {
    test(name, async () => {
      const page = await popup(state);
      if (expect.name) assert.equal(await text(page, "#provider-name"), expect.name);
      if (expect.buttons) assert.deepEqual(await texts(page, "#providers button"), expect.buttons);
      if (expect.pressed)
        assert.deepEqual(await texts(page, '#providers button[aria-pressed="true"]'), expect.pressed);
      assert.equal(await hidden(page, "#providers"), expect.switchHidden ?? (expect.buttons ?? []).length < 2);
      assert.equal(await text(page, "#remaining"), expect.remaining);
      if (expect.label) assert.equal(await text(page, "#remaining-label"), expect.label);
      if ("meter" in expect) assert.equal(await hidden(page, "#meter"), !expect.meter);
      if (expect.picker) assert.equal(await page.locator("#window").inputValue(), expect.picker);
      if (expect.pickerHidden) assert.equal(await hidden(page, "#window"), true);
      if (expect.reset) assert.equal(await text(page, "#reset"), expect.reset);
      if (expect.error) {
        assert.equal(await text(page, "#error"), expect.error);
        assert.equal(await hidden(page, "#error"), false);
      } else {
        assert.equal(await hidden(page, "#error"), true);
      }
      if (expect.others) {
        const rows = await page.locator("#other-limits .limit-row").evaluateAll((nodes) =>
          nodes.map((row) => [...row.children].map((child) => child.textContent).join("|")));
        assert.deepEqual(rows, expect.others);
      }
      if (expect.account) assert.deepEqual(await texts(page, "#account-content p"), expect.account);
      if ("forecast" in expect) assert.equal(await hidden(page, "#forecast"), !expect.forecast);
      if ("recent" in expect) assert.equal(await hidden(page, "#recent"), !expect.recent);
      if (expect.footer) assert.equal(await text(page, "#updated"), expect.footer);
      if (expect.refreshDisabled)
        assert.equal(await page.locator("#refresh").isDisabled(), true);
      assert.equal(await hidden(page, "#card"), false);
      assert.equal(await hidden(page, "#empty"), true);
      await done(page);
    });
  }

  test("no enabled service: the empty message, no card, and the footer", async () => {
    const page = await popup(snapshot({ providers: [] }));
    assert.equal(await hidden(page, "#empty"), false);
    assert.equal(await hidden(page, "#card"), true);
    assert.equal(await hidden(page, "#providers"), true);
    assert.equal(await text(page, "#updated"), "Все сервисы выключены");
    await page.click("#empty button");
    assert.equal(await hidden(page, "#preferences"), false);
    assert.equal(await text(page, "#title"), "Настройки");
    assert.deepEqual(await calls(page, "set_preference"), []);
    await done(page);
  });

  test("the meter carries the unrounded share", async () => {
    const page = await popup(snapshot({ providers: [codex([window_("w", "Codex", 37.4)])] }));
    assert.equal(await page.locator("#meter").getAttribute("aria-valuenow"), "62.6");
    assert.equal(await page.locator("#meter-fill").evaluate((node) => node.style.width), "62.6%");
    await done(page);
  });

  test("the meter moves at once by less than a pixel, and glides by more", async () => {
    const state = (used) => snapshot({ providers: [codex([window_("w", "Codex", used)])] });
    const page = await popup(state(37.4));
    const fill = async () => page.locator("#meter-fill").evaluate((node) =>
      [node.style.width, getComputedStyle(node).transitionDuration]);
    assert.deepEqual(await fill(), ["62.6%", "0.25s"]);
    for (const [used, expected] of [[37.5, ["62.5%", "0s"]], [30, ["70%", "0.25s"]],
      [30.1, ["69.9%", "0s"]], [0, ["100%", "0.25s"]]]) {
      await page.evaluate((payload) => window.__bridge.emit("usage-updated", payload), state(used));
      await settle(page);
      assert.deepEqual(await fill(), expected, String(used));
    }
    await done(page);
  });
});

test("duration labels, picker texts and the rows of other windows", async () => {
  const table = [
    // [durationMinutes, name, picker text, row label]
    [300, "Codex", "5 часов", "5 часов"],
    [10080, "Codex", "Недельный", "Недельный"],
    [1440, "Codex", "Дневной", "Дневной"],
    [43200, "Codex", "Месячный", "Месячный"],
    [43800, "Codex", "Месячный", "Месячный"],
    [44640, "Всего", "Месячный", "Всего · Месячный"],
    [44700, "Codex", "745 ч.", "745 ч."],
    [2880, "Codex", "2 дн.", "2 дн."],
    [120, "Codex", "2 ч.", "2 ч."],
    [90, "Codex", "90 мин.", "90 мин."],
    [null, "Sonnet", "Sonnet · Sonnet", "Sonnet · Sonnet"],
    [0, "Opus", "Opus · Opus", "Opus · Opus"],
    [-60, "", "Лимит", " · Лимит"],
    [null, "Codex", "Codex", "Codex"],
  ];
  const windows = [window_("shown", "Codex", 0)].concat(table.map(([minutes, name], i) =>
    window_("w" + i, name, 10, { durationMinutes: minutes })));
  const page = await popup(snapshot({ providers: [codex(windows)] }));
  const options = await page.locator("#window option").evaluateAll((nodes) =>
    nodes.map((node) => [node.value, node.textContent]));
  assert.deepEqual(options.slice(1), table.map((row, i) => ["w" + i, row[2]]));
  assert.deepEqual(await texts(page, "#other-limits .limit-row span"), table.map((row) => row[3]));
  await done(page);
});

test("reset texts", async () => {
  const table = [
    [30, "Сброс через 1 мин. · 18 дек., 14:05"],
    [60.5, "Сброс через 2 мин. · 18 дек., 14:06"],
    [45 * 60, "Сброс через 45 мин. · 18 дек., 14:50"],
    [5 * HOUR, "Сброс через 5 ч. 0 мин. · 18 дек., 19:05"],
    [2 * HOUR + 1, "Сброс через 2 ч. 1 мин. · 18 дек., 16:05"],
    [2 * DAY + 10 * 60, "Сброс через 2 дн.  · 20 дек., 14:15"],
    [2 * DAY + 3 * HOUR + 20 * 60, "Сброс через 2 дн. 3 ч.  · 20 дек., 17:25"],
    [DAY - 60, "Сброс через 23 ч. 59 мин. · 19 дек., 14:04"],
  ];
  for (const [ahead, expected] of table) {
    const page = await popup(snapshot({
      providers: [codex([window_("w", "Codex", 10, { resetsAt: NOW + ahead })])],
    }));
    assert.equal(await text(page, "#reset"), expected, "reset " + ahead + " s ahead");
    await done(page);
  }
  const none = await popup(snapshot({
    providers: [codex([window_("w", "Codex", 10, { resetsAt: null })])],
  }));
  assert.equal(await text(none, "#reset"), "Сервис не сообщил время сброса");
  assert.equal(await text(none, "#remaining"), "90%");
  await done(none);
});

test("account lines", async () => {
  const table = [
    [{ email: "dev@example.com", plan: "Pro" }, ["dev@example.com", "Pro"]],
    [{ email: "", plan: "" }, ["Сервис не сообщил данные аккаунта"]],
    [{ spendUsed: 0, currency: "USD" }, ["Использовано: 0 USD"]],
    [{ spendUsed: 12.34, spendLimit: 50, currency: "EUR" },
      ["Использовано: 12.34 Лимит / баланс: 50 EUR"]],
    [{ spendUsed: 12.5, spendLimit: 20, currency: "кредиты" },
      ["Использовано: 12.5 Лимит / баланс: 20 кредиты"]],
    [{ spendLimit: 100 }, ["Лимит / баланс: 100 "]],
    [{ recentModels: [{ model: "gpt-5", sessionCount: 2, lastSeenAt: NOW },
      { model: "o3", sessionCount: 1, lastSeenAt: NOW }] },
    ["Модели в недавних сессиях: gpt-5, o3", "Выбранные модели сессий не показывают доли расхода."]],
    [{}, ["Сервис не сообщил данные аккаунта"]],
  ];
  for (const [fields, expected] of table) {
    const page = await popup(snapshot({ providers: [codex(twoWindows, fields)] }));
    assert.deepEqual(await texts(page, "#account-content p"), expected, JSON.stringify(fields));
    assert.equal(await text(page, "#plan"), fields.plan || "");
    await done(page);
  }
});

describe("forecast and recent use", () => {
  const shown = (extra) => snapshot({
    providers: [codex([window_("w", "Codex", 20)])],
    history: { "Codex|w": history([sample(NOW - HOUR, 10), sample(NOW - 60, 20)], extra) },
  });

  test("forecast texts at their boundaries", async () => {
    const table = [
      [{ exhaustionFraction: 0.5, exhaustionAt: NOW + 5 * HOUR }, "Лимит может закончиться раньше",
        "При привычной нагрузке лимит может закончиться 18 дек., 19:05.",
        "Возможный остаток: 20-45% · 6 дн. истории"],
      [{ exhaustionFraction: 0.49, lowerRemaining: 9.99 }, "Запас небольшой",
        "К сбросу останется около 30% при привычной нагрузке.",
        "Возможный остаток: 10-45% · 6 дн. истории"],
      [{ medianRemaining: 40, lowerRemaining: 10, usesWeekday: true },
        "Есть запас для экспериментов", "К сбросу останется около 40% при привычной нагрузке.",
        "Возможный остаток: 10-45% · 6 дн. истории · учтен день недели"],
      [{ medianRemaining: 39.9, lowerRemaining: 10.5, upperRemaining: 50.5, exhaustionAt: 0 },
        "Можно сохранять привычный темп", "К сбросу останется около 40% при привычной нагрузке.",
        "Возможный остаток: 11-51% · 6 дн. истории"],
      [{ medianRemaining: 0, lowerRemaining: 0, upperRemaining: 0, historyDays: 2 },
        "Запас небольшой", "К сбросу останется около 0% при привычной нагрузке.", "2 дн. истории"],
    ];
    for (const [fields, title, description, range] of table) {
      const page = await popup(shown({ forecast: forecast(fields) }));
      assert.equal(await hidden(page, "#forecast"), false);
      assert.equal(await text(page, "#forecast-title"), title, JSON.stringify(fields));
      assert.equal(await text(page, "#forecast-description"), description);
      assert.equal(await text(page, "#forecast-range"), range);
      await done(page);
    }
  });

  test("no forecast: the block is hidden", async () => {
    const page = await popup(shown({}));
    assert.equal(await hidden(page, "#forecast"), true);
    await done(page);
  });

  test("recent-use line", async () => {
    const table = [
      [{ recentSeconds: 899, recentUsed: 3 }, null],
      [{ recentSeconds: null, recentUsed: null }, null],
      [{ recentSeconds: 900, recentUsed: 0.05 }, "За 15 минут остаток не изменился"],
      [{ recentSeconds: 3600, recentUsed: 1.26 }, "За 60 минут потрачено 1.3% лимита"],
      [{ recentSeconds: 1830, recentUsed: 2 }, "За 31 минут потрачено 2% лимита"],
      [{ recentSeconds: 1000, recentUsed: 0.051 }, "За 17 минут потрачено 0.1% лимита"],
    ];
    for (const [fields, expected] of table) {
      const page = await popup(shown(fields));
      assert.equal(await hidden(page, "#recent"), expected === null, JSON.stringify(fields));
      if (expected) assert.equal(await text(page, "#recent"), expected);
      await done(page);
    }
  });

  test("a stale window hides the forecast and the recent line but draws the chart", async () => {
    const state = shown({ recentSeconds: 3600, recentUsed: 2, forecast: forecast() });
    state.providers[0].stale = true;
    const page = await popup(state);
    assert.equal(await hidden(page, "#forecast"), true);
    assert.equal(await hidden(page, "#recent"), true);
    assert.notEqual(await page.locator("#chart path.line").getAttribute("d"), "");
    await done(page);
  });
});

describe("commands and the notice line", () => {
  const state = snapshot({
    providers: [codex(twoWindows), view("Cursor", {
      usage: usage("Cursor", [window_("cursor-total", "Всего", 10)]),
    })],
  });

  test("start-up fetches the state, draws it, then reports ready", async () => {
    const page = await popup(state);
    assert.deepEqual((await calls(page)).map((call) => call.command),
      ["get_state", "frontend_ready"]);
    assert.equal(await text(page, "#remaining"), "63%");
    await done(page);
  });

  test("the controls send their preference, then fetch the state again", async () => {
    const table = [
      [(page) => page.click('#providers [data-value="Cursor"]'), "selectedProvider", "Cursor"],
      [(page) => page.click('[data-action="chart"][data-value="burn"]'), "chart", "burn"],
      [(page) => page.selectOption("#window", "codex-week"), "selectedWindow",
        { provider: "Codex", id: "codex-week" }],
      [async (page) => { await page.click("#settings"); await page.click('[aria-label="Claude"]'); },
        "provider", { name: "Claude", enabled: true }],
      [async (page) => { await page.click("#settings"); await page.click('[aria-label="Codex"]'); },
        "provider", { name: "Codex", enabled: false }],
      [async (page) => { await page.click("#settings"); await page.click("#mini-panel"); },
        "miniPanel", false],
      [async (page) => { await page.click("#settings"); await page.click("#autostart"); },
        "autostart", true],
    ];
    for (const [act, key, value] of table) {
      const page = await popup(state);
      await act(page);
      await settle(page);
      const sent = (await calls(page)).slice(2);
      assert.deepEqual(sent, [
        { command: "set_preference", args: { key, value } },
        { command: "get_state", args: {} },
      ], key);
      await done(page);
    }
  });

  test("a rejected command shows the bare text and keeps the state", async () => {
    const page = await popup(state, {
      replies: { set_preference: { error: "Неизвестный лимит." } },
    });
    await page.selectOption("#window", "codex-week");
    await settle(page);
    assert.equal(await text(page, "#notice"), "Неизвестный лимит.");
    assert.equal(await hidden(page, "#notice"), false);
    assert.deepEqual((await calls(page)).slice(2).map((call) => call.command), ["set_preference"]);
    assert.equal(await text(page, "#remaining"), "63%");
    // The next preference change clears the line before it runs.
    await page.evaluate(() => { window.__bridge.replies.set_preference = { value: null }; });
    await page.click('[data-action="chart"][data-value="burn"]');
    await settle(page);
    assert.equal(await hidden(page, "#notice"), true);
    await done(page);
  });

  test("the persistence error shows at each drawing and stays until something clears it", async () => {
    const page = await popup({ ...state, persistenceError: "Не удалось сохранить локальные данные." });
    assert.equal(await text(page, "#notice"), "Не удалось сохранить локальные данные.");
    await page.evaluate((payload) => window.__bridge.emit("usage-updated", payload), state);
    assert.equal(await text(page, "#notice"), "Не удалось сохранить локальные данные.");
    await page.click("#settings");
    assert.equal(await hidden(page, "#notice"), true);
    await done(page);
  });

  test("refresh clears the notice and asks for a refresh only", async () => {
    const page = await popup(state, { replies: { get_state: [{ error: "Нет связи." }, { value: state }] } });
    assert.equal(await text(page, "#notice"), "Нет связи.");
    assert.equal(await text(page, "#updated"), "Подключаюсь к сервисам...");
    await page.click("#refresh");
    await settle(page);
    assert.equal(await hidden(page, "#notice"), true);
    assert.deepEqual((await calls(page)).map((call) => call.command), ["get_state", "refresh"]);
    await done(page);
  });

  test("install shows the reply text, or the failure text", async () => {
    for (const [reply, shown] of [
      [{ value: "Виджет установлен. Добавьте Vornatil через меню Добавить виджеты вашей панели KDE." },
        "Виджет установлен. Добавьте Vornatil через меню Добавить виджеты вашей панели KDE."],
      [{ error: "Не найдены файлы интеграции." }, "Не найдены файлы интеграции."],
    ]) {
      const page = await popup({ ...state, panelIntegration: "KDE Plasma" },
        { replies: { install_panel: reply } });
      await page.click("#settings");
      assert.equal(await text(page, "#panel-label"), "Проценты в панели KDE Plasma");
      await page.click("#install-panel");
      await settle(page);
      assert.equal(await text(page, "#notice"), shown);
      await done(page);
    }
  });

  test("the event and focus bring new states; losing focus does nothing", async () => {
    const page = await popup(state);
    const later = snapshot({ providers: [codex([window_("codex-5h", "Codex", 90)])] });
    await page.evaluate((payload) => window.__bridge.emit("usage-updated", payload), later);
    assert.equal(await text(page, "#remaining"), "10%");
    await page.evaluate(() => window.__bridge.emit("vornatil://focus-changed", false));
    await page.evaluate(() => window.__bridge.emit("vornatil://focus-changed", true));
    await settle(page);
    assert.deepEqual((await calls(page)).map((call) => call.command),
      ["get_state", "frontend_ready", "get_state"]);
    assert.equal(await text(page, "#remaining"), "63%");
    await done(page);
  });

  test("close button and Escape hide the window", async () => {
    const page = await popup(state);
    await page.click("#close");
    await page.keyboard.press("Escape");
    await settle(page);
    assert.deepEqual((await calls(page, "plugin:window|hide")).length, 2);
    await done(page);
  });

  test("without the shell only the notice shows", async () => {
    const page = await popup(undefined, { bridge: false });
    assert.equal(await text(page, "#notice"), "Откройте установленное приложение Vornatil.");
    assert.equal(await text(page, "#remaining"), "--");
    assert.equal(await text(page, "#updated"), "Подключаюсь к сервисам...");
    for (const control of ["#settings", "#refresh", "#services", '[data-value="burn"]'])
      await page.click(control);
    await page.keyboard.press("Escape");
    assert.equal(await hidden(page, "#preferences"), true);
    assert.equal(await text(page, "#notice"), "Откройте установленное приложение Vornatil.");
    await done(page);
  });
});

describe("views", () => {
  const state = snapshot({
    providers: [codex(twoWindows)],
    preferences: { enabled: { Codex: true, Cursor: false, Claude: true, Kimi: false, Antigravity: false },
      miniPanel: false, autostart: true },
  });

  test("settings view: title, labels, switches, version and the way back", async () => {
    const page = await popup(state);
    await page.click("#settings");
    assert.equal(await text(page, "#title"), "Настройки");
    assert.equal(await page.locator("#settings").getAttribute("aria-label"), "Назад к лимитам");
    assert.equal(await page.locator("#settings").getAttribute("title"), "Настройки");
    assert.equal(await hidden(page, "#refresh"), true);
    assert.equal(await hidden(page, "#services"), true);
    assert.equal(await hidden(page, "#overview"), true);
    const switches = await page.locator("#provider-settings input").evaluateAll((nodes) =>
      nodes.map((node) => [node.getAttribute("aria-label"), node.checked]));
    assert.deepEqual(switches, [["Codex", true], ["Cursor", false], ["Claude", true],
      ["Kimi", false], ["Antigravity", false]]);
    assert.equal(await page.locator("#mini-panel").isChecked(), false);
    assert.equal(await page.locator("#autostart").isChecked(), true);
    assert.equal(await hidden(page, "#panel-integration"), true);
    assert.equal(await text(page, "#version"), "Vornatil 1.4.0");
    await page.click('#preferences [data-action="overview"]');
    assert.equal(await text(page, "#title"), "Vornatil");
    assert.equal(await page.locator("#settings").getAttribute("aria-label"), "Настройки");
    await page.click("#settings");
    await page.click("#settings");
    assert.equal(await hidden(page, "#overview"), false);
    await done(page);
  });

  test("a view chosen before the first state shows at the first drawing", async () => {
    const page = await popup(state, { replies: { get_state: { hold: true } } });
    await page.click("#settings");
    assert.equal(await hidden(page, "#preferences"), true);
    await page.evaluate((payload) => window.__bridge.emit("usage-updated", payload), state);
    assert.equal(await hidden(page, "#preferences"), false);
    await done(page);
  });
});

describe("look", () => {
  const state = snapshot({ providers: [codex(twoWindows)] });
  const colours = (page) => page.evaluate(() => {
    const of = (selector, property) => getComputedStyle(document.querySelector(selector))[property];
    return [of("body", "backgroundColor"), of("body", "color"), of("#meter-fill", "backgroundColor"),
      of("#notice", "color")];
  });

  test("both colour schemes", async () => {
    const light = await popup(state);
    assert.deepEqual(await colours(light),
      ["rgb(244, 243, 238)", "rgb(25, 25, 27)", "rgb(55, 110, 103)", "rgb(162, 59, 25)"]);
    await done(light);
    const dark = await popup(state, { colorScheme: "dark" });
    assert.deepEqual(await colours(dark),
      ["rgb(34, 35, 34)", "rgb(246, 245, 243)", "rgb(150, 198, 188)", "rgb(245, 160, 120)"]);
    await done(dark);
  });

  test("reduced motion switches the transitions off", async () => {
    const transition = (page) => page.evaluate(() => [
      getComputedStyle(document.getElementById("meter-fill")).transitionDuration,
      getComputedStyle(document.getElementById("mini-panel")).transitionDuration,
    ]);
    const moving = await popup(state);
    assert.deepEqual(await transition(moving), ["0.25s", "0.15s"]);
    await done(moving);
    const still = await popup(state, { reducedMotion: "reduce" });
    assert.deepEqual(await transition(still), ["0s", "0s"]);
    await done(still);
  });

  test("five service buttons wrap inside the switch rather than overflow", async () => {
    const names = ["Codex", "Cursor", "Claude", "Kimi", "Antigravity"];
    const page = await popup(snapshot({
      providers: names.map((name) => view(name, { usage: usage(name, [window_("w", name, 5)]) })),
    }), { viewport: { width: 360, height: 660 } });
    const fits = await page.locator("#providers").evaluate((node) =>
      [...node.children].every((button) =>
        button.getBoundingClientRect().right <= node.getBoundingClientRect().right + 0.5 &&
        button.scrollWidth <= button.clientWidth));
    assert.equal(fits, true);
    await done(page);
  });

  test("a narrow window shrinks the big figure", async () => {
    const page = await popup(state, { viewport: { width: 380, height: 660 } });
    assert.equal(await page.locator("#remaining").evaluate((node) => getComputedStyle(node).fontSize),
      "52px");
    await done(page);
  });
});
