import assert from "node:assert/strict";
import { test } from "node:test";
import { pageSuite, settle } from "./harness.mjs";
import { HOUR, NOW, forecast, history, sample, snapshot, usage, view, window_ } from "./fixtures.mjs";

const { show, done } = pageSuite({ now: NOW });

const markup = (label) => `<img src=x onerror="window.__pwned=1"><b>${label}</b><u>`;
const foreign = () => document.querySelectorAll("img, b, u").length;

// Every text that comes from a service, a file or a process carries markup.
const provider = markup("provider");
const injected = view(provider, {
  usage: usage(provider, [
    window_(markup("id"), markup("window"), 20, { durationMinutes: null }),
    window_(markup("id2"), markup("other"), 30),
  ], {
    email: markup("email"), plan: markup("plan"), spendUsed: 1, spendLimit: 2,
    currency: markup("currency"),
    recentModels: [{ model: markup("model"), sessionCount: 1, lastSeenAt: NOW }],
  }),
  error: markup("error"),
  stale: false,
});
const state = snapshot({
  providers: [view("Cursor", { usage: usage("Cursor", [window_("c", markup("cursor"), 10)]) })],
  preferences: { selectedProvider: provider },
  history: {
    [provider + "|" + markup("id")]: history([sample(NOW - HOUR, 10), sample(NOW - 60, 20,
      { transition: markup("transition") })], { forecast: forecast() }),
  },
  persistenceError: markup("persistence"),
  panelIntegration: markup("desktop"),
  version: markup("version"),
});
// The service list of a snapshot is fixed; the first entry takes the marked-up name.
state.providers[0] = injected;
const services = [{
  pid: 1, startedAt: NOW, name: markup("name"), executable: markup("exe"),
  project: markup("project"), memoryMb: 1, cpuPercent: 1,
}];

test("markup in every outside text stays text in the popup", async () => {
  const page = await show({
    state, replies: { list_services: { value: services }, install_panel: { value: markup("install") } },
  });
  assert.equal(await page.locator("#provider-name").textContent(), provider);
  assert.match(await page.locator("#account-content").textContent(), /<b>email<\/b>/);
  assert.match(await page.locator("#error").textContent(), /<b>error<\/b>/);
  assert.equal(await page.evaluate(foreign), 0);
  const box = await page.locator("#graph").boundingBox();
  await page.mouse.move(box.x + box.width - 40, box.y + 40);
  await page.click("#settings");
  await page.click("#install-panel");
  await settle(page);
  assert.match(await page.locator("#notice").textContent(), /<b>install<\/b>/);
  assert.equal(await page.evaluate(foreign), 0);
  await page.click("#settings");
  await page.click("#services");
  await settle(page);
  await page.click(".service-row button");
  assert.match(await page.locator("#stop-description").textContent(), /<b>project<\/b>/);
  assert.equal(await page.evaluate(foreign), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await done(page);
});

test("markup in every outside text stays text in the mini panel", async () => {
  const page = await show({ state, file: "mini.html", viewport: { width: 400, height: 48 } });
  assert.match(await page.locator("#mini-values").textContent(), /<b>provider<\/b>/);
  assert.equal(await page.evaluate(foreign), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await done(page);
});
