import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, hidden, pageSuite, settle, text } from "./harness.mjs";
import { DAY, NOW, codex, snapshot, window_ } from "./fixtures.mjs";

const { show, done } = pageSuite({ now: NOW });

const state = snapshot({ providers: [codex([window_("w", "Codex", 10)])] });

const node = {
  pid: 4242, startedAt: NOW - 2 * DAY - 3600, name: "node", executable: "/usr/bin/node",
  project: "/home/dev/site", memoryMb: 180, cpuPercent: 12.5,
};
const vite = {
  pid: 77, startedAt: NOW - 600, name: "vite", executable: "/usr/lib/node_modules/vite/bin/vite",
  project: null, memoryMb: 64, cpuPercent: null,
};

async function servicesView(replies) {
  const page = await show({ state, replies });
  await page.click("#services");
  await settle(page);
  return page;
}

const rows = (page) => page.locator("#service-content .service-row").evaluateAll((nodes) =>
  nodes.map((row) => [
    row.querySelector("strong").textContent,
    ...[...row.querySelectorAll("p")].map((p) =>
      p.children.length ? [...p.children].map((item) => item.textContent) : p.textContent),
    row.querySelector("button").textContent,
  ]));

test("entering the view: title, header buttons and the rows", async () => {
  const page = await servicesView({ list_services: { value: [node, vite] } });
  assert.equal(await text(page, "#title"), "Локальные сервисы");
  assert.equal(await hidden(page, "#refresh"), true);
  assert.equal(await hidden(page, "#services"), true);
  assert.equal(await page.locator("#settings").getAttribute("aria-label"), "Назад к лимитам");
  assert.deepEqual(await rows(page), [
    ["node · PID 4242", "/home/dev/site", ["13% CPU", "180 МБ RAM", "13:05"], "Завершить"],
    ["vite · PID 77", ["0% CPU", "64 МБ RAM", "13:55"], "Завершить"],
  ]);
  await page.click("#settings");
  assert.equal(await hidden(page, "#overview"), false);
  await done(page);
});

test("loading text while the list is read, then the empty list", async () => {
  const page = await servicesView({ list_services: [{ hold: true }, { value: [] }] });
  assert.equal(await text(page, "#service-content"), "Читаю процессы...");
  await page.click("#reload-services");
  await settle(page);
  assert.deepEqual(await page.locator("#service-content p").allTextContents(),
    ["Процессы разработки не найдены"]);
  await done(page);
});

test("a failed list: the content says so and the notice carries the text", async () => {
  const page = await servicesView({ list_services: { error: "Не удалось прочитать процессы." } });
  assert.equal(await text(page, "#service-content"), "Не удалось получить список процессов");
  assert.equal(await text(page, "#notice"), "Не удалось прочитать процессы.");
  await done(page);
});

test("cancel on one row, then confirm on another, sends only the second record once", async () => {
  const page = await servicesView({ list_services: { value: [node, vite] } });
  await page.locator(".service-row button").nth(0).click();
  assert.equal(await page.locator("#stop-dialog").evaluate((dialog) => dialog.open), true);
  assert.equal(await text(page, "#stop-description"), "node, PID 4242 · /home/dev/site");
  await page.click("#cancel-stop");
  assert.equal(await page.locator("#stop-dialog").evaluate((dialog) => dialog.open), false);
  await page.locator(".service-row button").nth(1).click();
  assert.equal(await text(page, "#stop-description"), "vite, PID 77");
  await page.click("#confirm-stop");
  await settle(page);
  assert.equal(await page.locator("#stop-dialog").evaluate((dialog) => dialog.open), false);
  assert.deepEqual(await calls(page, "stop_service"), [{ command: "stop_service", args: { service: vite } }]);
  assert.deepEqual((await calls(page)).map((call) => call.command).slice(-2),
    ["stop_service", "list_services"]);
  await done(page);
});

test("a failed stop leaves the rows and shows the text", async () => {
  const page = await servicesView({
    list_services: { value: [node] },
    stop_service: { error: "Процесс изменился. Обновите список и повторите действие." },
  });
  await page.click(".service-row button");
  await page.click("#confirm-stop");
  await settle(page);
  assert.equal(await text(page, "#notice"), "Процесс изменился. Обновите список и повторите действие.");
  assert.equal((await rows(page)).length, 1);
  assert.equal((await calls(page, "list_services")).length, 1);
  await done(page);
});

test("Escape closes only the dialog; the next Escape hides the window", async () => {
  const page = await servicesView({ list_services: { value: [node] } });
  await page.click(".service-row button");
  await page.keyboard.press("Escape");
  await settle(page);
  assert.equal(await page.locator("#stop-dialog").evaluate((dialog) => dialog.open), false);
  assert.deepEqual(await calls(page, "plugin:window|hide"), []);
  await page.keyboard.press("Escape");
  await settle(page);
  assert.deepEqual(await calls(page, "plugin:window|hide"), [{ command: "plugin:window|hide", args: {} }]);
  await done(page);
});

test("a new state leaves the list alone", async () => {
  const page = await servicesView({ list_services: { value: [node] } });
  await page.evaluate((payload) => window.__bridge.emit("usage-updated", payload), state);
  assert.equal((await rows(page)).length, 1);
  assert.equal((await calls(page, "list_services")).length, 1);
  await done(page);
});
