import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, pageSuite, settle, text } from "./harness.mjs";
import { NOW, codex, snapshot, usage, view, window_ } from "./fixtures.mjs";

const { show, done } = pageSuite({ now: NOW, file: "mini.html", viewport: { width: 400, height: 48 } });

const mini = (state, options = {}) => show({ state, ...options });

const buttons = (page) => page.locator("#mini-values button").evaluateAll((nodes) =>
  nodes.map((node) => ({
    class: node.className,
    label: node.getAttribute("aria-label"),
    name: node.querySelector("span")?.textContent,
    figure: node.querySelector("strong")?.textContent,
  })));

test("one button per enabled service with its figure, stale ones muted", async () => {
  const state = snapshot({
    providers: [
      codex([window_("codex-5h", "Codex", 37.5), window_("codex-week", "Codex", 90)]),
      view("Cursor", { usage: usage("Cursor", [window_("a", "A", 10), window_("b", "B", 20)]) }),
      view("Claude", { usage: usage("Claude", [window_("c", "C", 10, { resetsAt: NOW - 1 })]) }),
      view("Kimi"),
      view("Antigravity", { enabled: false, usage: usage("Antigravity", [window_("g", "G", 1)]) }),
    ],
    preferences: { selectedProvider: "Kimi", selectedWindows: { Cursor: "b", Codex: "gone" } },
  });
  const page = await mini(state);
  assert.deepEqual(await buttons(page), [
    { class: "mini-provider", label: "Codex: 63% осталось", name: "Codex", figure: "63%" },
    { class: "mini-provider", label: "Cursor: 80% осталось", name: "Cursor", figure: "80%" },
    { class: "mini-provider stale", label: "Claude: нет свежих данных", name: "Claude", figure: "--" },
    { class: "mini-provider stale", label: "Kimi: нет свежих данных", name: "Kimi", figure: "--" },
  ]);
  const colours = await page.locator(".mini-provider strong").evaluateAll((nodes) =>
    nodes.map((node) => getComputedStyle(node).color));
  assert.deepEqual(colours, ["rgb(25, 25, 27)", "rgb(25, 25, 27)", "rgb(98, 102, 95)",
    "rgb(98, 102, 95)"]);
  await page.click('[aria-label="Claude: нет свежих данных"]');
  await settle(page);
  assert.deepEqual(await calls(page, "show_provider"), [{ command: "show_provider", args: { provider: "Claude" } }]);
  await done(page);
});

test("no enabled service: only the button that opens the popup on Codex", async () => {
  const page = await mini(snapshot({ providers: [] }), { replies: { show_provider: { error: "Неизвестный сервис." } } });
  assert.deepEqual(await buttons(page), [
    { class: "mini-empty", label: null, name: undefined, figure: undefined },
  ]);
  assert.equal(await text(page, "#mini-values"), "Выберите сервисы");
  await page.click(".mini-empty");
  await settle(page);
  assert.deepEqual(await calls(page), [
    { command: "get_state", args: {} },
    { command: "show_provider", args: { provider: "Codex" } },
  ]);
  await done(page);
});

test("each event redraws the strip", async () => {
  const page = await mini(snapshot({ providers: [codex([window_("w", "Codex", 10)])] }));
  await page.evaluate((payload) => window.__bridge.emit("usage-updated", payload),
    snapshot({ providers: [codex([window_("w", "Codex", 45)])] }));
  assert.deepEqual((await buttons(page)).map((button) => button.figure), ["55%"]);
  await done(page);
});

test("a failed first state reads as connecting until an event draws one", async () => {
  const page = await mini(undefined, { replies: { get_state: { error: "Нет связи." } } });
  assert.equal(await text(page, "#mini-values"), "Подключаюсь...");
  await page.evaluate((payload) => window.__bridge.emit("usage-updated", payload),
    snapshot({ providers: [codex([window_("w", "Codex", 45)])] }));
  assert.deepEqual((await buttons(page)).map((button) => button.figure), ["55%"]);
  await done(page);
});

test("without the shell the strip asks to start the application", async () => {
  const page = await mini(undefined, { bridge: false });
  assert.equal(await text(page, "#mini-values"), "Запустите Vornatil");
  await done(page);
});

// The extent of each figure's glyphs against the button that clips it, and its size.
const figures = (page) => page.locator(".mini-provider").evaluateAll((nodes) => nodes.map((node) => {
  const strong = node.querySelector("strong");
  const range = document.createRange();
  range.selectNodeContents(strong);
  const glyphs = range.getBoundingClientRect();
  const button = node.getBoundingClientRect();
  return {
    text: strong.textContent, left: glyphs.left, right: glyphs.right, buttonLeft: button.left,
    buttonRight: button.right, size: parseFloat(getComputedStyle(strong).fontSize),
  };
}));

test("five services share the width equally beside the grip, every figure whole", async () => {
  const names = ["Codex", "Cursor", "Claude", "Kimi", "Antigravity"];
  const state = snapshot({
    providers: names.map((name) => view(name, { usage: usage(name, [window_("w", name, 0)]) })),
  });
  for (const width of [180, 230, 400]) {
    const page = await mini(state, { viewport: { width, height: 48 } });
    const widths = await page.locator(".mini-provider").evaluateAll((nodes) =>
      nodes.map((node) => Math.round(node.getBoundingClientRect().width * 10) / 10));
    assert.equal(widths.length, 5);
    assert.equal(new Set(widths).size, 1, String(widths));
    const grip = await page.locator(".mini-drag").boundingBox();
    assert.deepEqual([grip.width, grip.height], [16, 38]);
    assert.equal(await page.locator(".mini-drag").getAttribute("aria-label"), "Переместить мини-панель");
    assert.equal(await page.locator(".mini-drag").getAttribute("data-vornatil-drag-region"), "");
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width);
    const shown = await figures(page);
    for (const [i, figure] of shown.entries()) {
      assert.equal(figure.text, "100%");
      // Inside its own button, which clips it; so never over the next one either.
      assert.ok(figure.left >= figure.buttonLeft && figure.right <= figure.buttonRight,
        width + " px: " + JSON.stringify(figure));
      if (i > 0) assert.ok(figure.left >= shown[i - 1].right, width + " px: overlap");
      assert.ok(figure.size >= 9, width + " px: " + figure.size + " px is too small to read");
    }
    // Where the figures fit at their own size, they keep it.
    if (width === 400) assert.deepEqual(shown.map((figure) => figure.size), [15, 15, 15, 15, 15]);
    await done(page);
  }
});
