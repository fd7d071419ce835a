import assert from "node:assert/strict";
import { test } from "node:test";
import { assertSameDrawing, drawing, pageSuite, settle, text } from "./harness.mjs";
import { DAY, HOUR, NOW, codex, history, sample, snapshot, window_ } from "./fixtures.mjs";

const { show, done } = pageSuite({ now: NOW });

const START = NOW - 7 * DAY;

function state(samples, chart = "remaining") {
  return snapshot({
    providers: [codex([window_("w", "Codex", 40)])],
    preferences: { chart },
    history: samples ? { "Codex|w": history(samples) } : {},
  });
}

function chart(samples, kind, options = {}) {
  return show({ state: state(samples, kind), ...options });
}

// The graph box of a 448 px window is 408 px wide, so the plot is 372 units.
const grid = [
  { tag: "line", class: "grid", x1: "0", x2: "372.00", y1: "8.00", y2: "8.00" },
  { tag: "text", class: "axis", x: "379.00", y: "12.00", text: "100%" },
  { tag: "line", class: "grid", x1: "0", x2: "372.00", y1: "86.00", y2: "86.00" },
  { tag: "text", class: "axis", x: "379.00", y: "90.00", text: "50%" },
  { tag: "line", class: "grid", x1: "0", x2: "372.00", y1: "164.00", y2: "164.00" },
  { tag: "text", class: "axis", x: "379.00", y: "168.00", text: "0%" },
];

test("remaining line: solid and gap paths, transition marks, last marker, labels", async () => {
  const page = await chart([
    sample(NOW - 8 * DAY, 0),
    sample(NOW - 6 * DAY, 20),
    sample(NOW - 5 * DAY, 50),
    sample(NOW - 4 * DAY, 0, { transition: "reset" }),
    sample(NOW - 3 * DAY, 10, { startsSegment: true }),
    sample(NOW - 2 * DAY, 30, { transition: "correction" }),
    sample(NOW - 1 * DAY, 30, { transition: "periodChange" }),
    sample(NOW, 60),
  ]);
  assert.equal(await page.locator("#chart").getAttribute("viewBox"), "0 0 408 172");
  assert.deepEqual(await drawing(page), [
    { tag: "path", class: "gap",
      d: "M106.29 86.00L159.43 8.00M159.43 8.00L212.57 23.60M212.57 23.60L265.71 54.80" +
        "M265.71 54.80L318.86 54.80" },
    { tag: "path", class: "line",
      d: "M0.00 8.00L53.14 39.20M53.14 39.20L106.29 86.00M318.86 54.80L372.00 101.60" },
    ...grid,
    { tag: "circle", class: "mark", cx: "159.43", cy: "8.00", r: "3.2", title: "Сброс · 14 дек., 14:05" },
    { tag: "circle", class: "mark", cx: "265.71", cy: "54.80", r: "3.2",
      title: "Коррекция · 16 дек., 14:05" },
    { tag: "circle", class: "mark", cx: "318.86", cy: "54.80", r: "3.2",
      title: "Смена периода · 17 дек., 14:05" },
    { tag: "circle", class: "mark last", cx: "372.00", cy: "101.60", r: "3" },
  ]);
  assert.equal(await page.locator("#chart").getAttribute("aria-label"),
    "Остаток лимита в процентах за последние семь дней");
  assert.equal(await page.locator("#graph-empty").isHidden(), true);
  assert.deepEqual(await page.locator("#chart-dates span").allTextContents(),
    ["11 дек.", "13 дек.", "16 дек.", "сейчас"]);
  assert.equal(await text(page, "#chart-unit"), "Остаток, %");
  await done(page);
});

test("a sample ahead of the clock is held at the plot's right edge", async () => {
  const page = await chart([sample(NOW - DAY, 0), sample(NOW + DAY, 50)]);
  const records = await drawing(page);
  assert.equal(records[1].d, "M318.86 8.00L372.00 86.00");
  assert.deepEqual(records.at(-1), { tag: "circle", class: "mark last", cx: "372.00", cy: "86.00", r: "3" });
  await done(page);
});

test("samples all older than seven days: grid and labels only, no placeholder", async () => {
  const page = await chart([sample(NOW - 9 * DAY, 10), sample(NOW - 8 * DAY, 20)]);
  assert.deepEqual(await drawing(page), [
    { tag: "path", class: "gap", d: "" }, { tag: "path", class: "line", d: "" }, ...grid,
  ]);
  assert.equal(await page.locator("#graph-empty").isHidden(), true);
  await done(page);
});

test("one sample: the remaining kind draws only its marker", async () => {
  const page = await chart([sample(NOW - HOUR, 25)]);
  const records = await drawing(page);
  assert.deepEqual(records.filter((record) => record.tag === "circle"),
    [{ tag: "circle", class: "mark last", cx: "369.79", cy: "47.00", r: "3" }]);
  assert.deepEqual(records.filter((record) => record.tag === "path").map((record) => record.d), ["", ""]);
  await done(page);
});

test("no history: the placeholder over the grid, in both kinds", async () => {
  for (const kind of ["remaining", "burn"]) {
    const page = await chart(null, kind);
    assert.equal(await page.locator("#graph-empty").isVisible(), true);
    assert.equal(await text(page, "#graph-empty"), "История начнется с первого успешного обновления");
    assert.equal((await drawing(page)).length, 6);
    await done(page);
  }
});

test("burn kind: three-hour buckets, skipped pairs, scale and bars", async () => {
  const page = await chart([
    sample(START - 1.5 * HOUR, 4),
    sample(START + 1.5 * HOUR, 10),
    sample(START + 4.5 * HOUR, 13),
    sample(START + 7.5 * HOUR, 12), // use went down
    sample(START + 10.5 * HOUR, 20, { startsSegment: true }),
    sample(START + 13.5 * HOUR, 26),
    sample(START + 13.5 * HOUR, 27), // same date
    sample(START + 16.5 * HOUR, 40, { transition: "reset" }),
  ], "burn");
  // Buckets 0 and 1 carry 1.5 and 1.0 points an hour, 3 and 4 carry 2.0: the scale is 2.2.
  assert.deepEqual(await drawing(page), [
    { tag: "line", class: "grid", x1: "0", x2: "372.00", y1: "8.00", y2: "8.00" },
    { tag: "text", class: "axis", x: "379.00", y: "12.00", text: "2.2" },
    { tag: "line", class: "grid", x1: "0", x2: "372.00", y1: "86.00", y2: "86.00" },
    { tag: "text", class: "axis", x: "379.00", y: "90.00", text: "1.1" },
    { tag: "line", class: "grid", x1: "0", x2: "372.00", y1: "164.00", y2: "164.00" },
    { tag: "text", class: "axis", x: "379.00", y: "168.00", text: "0" },
    { tag: "rect", class: "bar", x: "1.00", y: "57.64", width: "4.64", height: "106.36" },
    { tag: "rect", class: "bar", x: "7.64", y: "93.09", width: "4.64", height: "70.91" },
    { tag: "rect", class: "bar", x: "20.93", y: "22.18", width: "4.64", height: "141.82" },
    { tag: "rect", class: "bar", x: "27.57", y: "22.18", width: "4.64", height: "141.82" },
  ]);
  assert.equal(await page.locator("#chart").getAttribute("aria-label"),
    "Темп расхода в процентных пунктах за час за последние семь дней");
  assert.equal(await text(page, "#chart-unit"), "Темп, п.п./ч");
  assert.deepEqual(await page.locator('[data-action="chart"]').evaluateAll((nodes) =>
    nodes.map((node) => node.getAttribute("aria-pressed"))), ["false", "true"]);
  assert.equal(await page.locator("#graph-empty").isHidden(), true);
  await done(page);
});

test("burn kind with observed time but no use: 0.8-unit bars on a 1.1 scale", async () => {
  const page = await chart([sample(NOW - 2 * HOUR, 10), sample(NOW - HOUR, 10)], "burn");
  const records = await drawing(page);
  assert.deepEqual(records.filter((record) => record.tag === "text").map((record) => record.text),
    ["1.1", "0.6", "0"]);
  assert.deepEqual(records.filter((record) => record.tag === "rect"),
    [{ tag: "rect", class: "bar", x: "366.36", y: "164.00", width: "4.64", height: "0.80" }]);
  await done(page);
});

test("burn kind with a single sample asks for repeated observations", async () => {
  const page = await chart([sample(NOW - HOUR, 10)], "burn");
  assert.equal(await page.locator("#graph-empty").isVisible(), true);
  assert.equal(await text(page, "#graph-empty"), "Для темпа нужны повторные наблюдения");
  await done(page);
});

test("the chart follows the width of its box, never below 220", async () => {
  const page = await chart([sample(NOW - DAY, 0), sample(NOW, 50)]);
  await page.setViewportSize({ width: 600, height: 660 });
  await page.waitForFunction(() =>
    document.getElementById("chart").getAttribute("viewBox") === "0 0 560 172");
  await page.setViewportSize({ width: 200, height: 660 });
  await page.waitForFunction(() =>
    document.getElementById("chart").getAttribute("viewBox") === "0 0 220 172");
  await done(page);
});

test("tooltip: the nearest sample, the later one on a tie, kept inside the box", async () => {
  // Samples 1 and 2.5 days after the start: pointer 93 px in is 1.75 days after it, a tie.
  const page = await chart([
    sample(START + DAY, 20), sample(START + 2.5 * DAY, 55.5), sample(NOW, 70),
  ]);
  const box = await page.locator("#graph").boundingBox();
  const table = [
    [10, "12 дек., 14:05 · 80% осталось", "0px"],
    [92, "12 дек., 14:05 · 80% осталось", "27px"],
    [93, "14 дек., 02:05 · 45% осталось", "28px"],
    [94, "14 дек., 02:05 · 45% осталось", "29px"],
    [400, "18 дек., 14:05 · 30% осталось", "183px"],
  ];
  for (const [offset, expected, left] of table) {
    await page.mouse.move(box.x + offset, box.y + 50);
    assert.equal(await page.locator("#tooltip").isVisible(), true);
    assert.equal(await text(page, "#tooltip"), expected, "pointer at " + offset);
    assert.deepEqual(await page.locator("#tooltip").evaluate((node) =>
      [node.style.left, node.style.top]), [left, "22px"]);
  }
  await page.mouse.move(box.x + 50, box.y + 300);
  assert.equal(await page.locator("#tooltip").isHidden(), true);
  await done(page);
});

test("the burn kind shows no tooltip", async () => {
  const page = await chart([sample(NOW - 2 * HOUR, 10), sample(NOW - HOUR, 20)], "burn");
  const box = await page.locator("#graph").boundingBox();
  await page.mouse.move(box.x + 100, box.y + 50);
  await page.mouse.move(box.x + 360, box.y + 60);
  assert.equal(await page.locator("#tooltip").isHidden(), true);
  await done(page);
});

test("an event without history empties the chart until the focus brings the history back", async () => {
  const page = await chart([sample(NOW - DAY, 0), sample(NOW, 50)]);
  await page.evaluate((payload) => window.__bridge.emit("usage-updated", payload), state(null));
  assert.equal(await page.locator("#graph-empty").isVisible(), true);
  assert.equal(await page.locator("#chart path").count(), 0);
  await page.evaluate(() => window.__bridge.emit("vornatil://focus-changed", true));
  await settle(page);
  assert.equal(await page.locator("#graph-empty").isHidden(), true);
  assert.equal(await page.locator("#chart path.line").getAttribute("d"), "M318.86 8.00L372.00 86.00");
  await done(page);
});

// A chart left shown from NOW, given the state of each step at its moment, draws what a page
// opened at that moment on the same state draws, to within a quarter of a pixel; where `kept`,
// it is left as it stood.
test("a chart left shown draws new samples, resets and marks as a page opened now", async () => {
  const shown = [
    sample(NOW - 7 * DAY + 200, 30, { transition: "correction" }), // leaves the week at +200 s
    sample(NOW - 2 * DAY, 50), sample(NOW - 2 * HOUR, 70), sample(NOW, 71),
  ];
  const at60 = [...shown, sample(NOW + 60, 72)];
  const at120 = [...at60, sample(NOW + 120, 73)];
  const reset = [...at120, sample(NOW + 180, 1, { transition: "reset" })];
  const ahead = [sample(NOW - DAY, 10), sample(NOW, 20),
    sample(NOW + 90, 30, { transition: "reset" })];
  const unordered = [sample(NOW - DAY, 10), sample(NOW + 90, 30, { transition: "reset" }),
    sample(NOW - HOUR, 20), sample(NOW, 25)];
  const latest = [sample(NOW - DAY, 10), sample(NOW, 20, { transition: "correction" })];
  // The first already out of the week, as the history keeps it; the next two leave it.
  const leaving = [sample(NOW - 7 * DAY - 100, 20), sample(NOW - 7 * DAY + 30, 40),
    sample(NOW - 7 * DAY + 50, 60), sample(NOW - DAY, 70)];
  const table = [
    ["refreshes, then nothing new", shown, [[60, at60], [120, at120], [180, reset],
      [195, reset, "kept"], [210, reset]]],
    ["a sample ahead of the clock", ahead, [[30, ahead, "kept"], [120, ahead]]],
    ["samples out of order", unordered, [[120, unordered]]],
    ["the clock set back", latest, [[-120, latest]]],
    ["samples leaving the week", leaving, [[40, leaving], [60, leaving], [-60, leaving]]],
  ];
  for (const [name, first, steps] of table) {
    const page = await chart(first);
    for (const [seconds, samples, kept] of steps) {
      const before = await page.locator("#chart").innerHTML();
      await page.clock.setFixedTime(new Date((NOW + seconds) * 1000));
      await page.evaluate((payload) => window.__bridge.emit("usage-updated", payload),
        state(samples));
      await settle(page);
      const fresh = await chart(samples, "remaining", { now: NOW + seconds });
      const step = name + ", " + seconds + " s";
      // A quarter of a pixel, and the rounding of both to hundredths.
      assertSameDrawing(await drawing(page), await drawing(fresh), 0.26, step);
      if (kept) assert.equal(await page.locator("#chart").innerHTML(), before, step);
      await done(fresh);
    }
    await done(page);
  }
});
