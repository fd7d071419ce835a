// The popup with the history a week brings: the chart drawn at the resolution of its pixels
// looks as the drawing of every sample, and a state that brings nothing new leaves the page as
// it was while the clock moves the countdown on.
import assert from "node:assert/strict";
import { test } from "node:test";
import { assertSameDrawing, drawing, pageSuite, settle, text } from "./harness.mjs";
import { DAY, HOUR, NOW, codex, history, sample, snapshot, window_ } from "./fixtures.mjs";

const { show, done } = pageSuite({ now: NOW });

// One sample a minute for a week, with a pause of two hours (a new segment), a reset and a
// correction, use rising in steps through the working hours.
function week() {
  const samples = [];
  let used = 5;
  for (let t = NOW - 7 * DAY - 600; t <= NOW - 60; t += 60) {
    const age = NOW - t;
    if (age > 3 * DAY && age < 3 * DAY + 2 * HOUR) continue;
    const extra = {};
    if (samples.length && t - samples[samples.length - 1].date > 900) extra.startsSegment = true;
    if (Math.abs(age - 5 * DAY) < 30) {
      used = 0;
      extra.transition = "reset";
    } else if (Math.abs(age - 2 * DAY) < 30) {
      used -= 3;
      extra.transition = "correction";
    } else if (new Date(t * 1000).getUTCHours() % 24 >= 6 &&
               new Date(t * 1000).getUTCHours() < 16) {
      used = Math.min(100, used + ((t / 60) % 7 === 0 ? 0.6 : (t / 60) % 3 === 0 ? 0.1 : 0));
    }
    samples.push(sample(t, Math.round(used * 10) / 10, extra));
  }
  return samples;
}

function state(samples, resetsAt = NOW + 2 * HOUR + 1800) {
  return snapshot({
    providers: [codex([window_("w", "Codex", 40, { resetsAt, durationMinutes: 10080 })])],
    history: { "Codex|w": history(samples) },
  });
}

// Every segment of the line as the chart drew it before it went by pixel columns.
function everySegment(samples, width) {
  const plot = width - 36;
  const start = NOW - 7 * DAY;
  const x = (t) => (t - start) / (NOW - start) * plot;
  const y = (v) => 164 - v / 100 * 156;
  const fixed = (v) => v.toFixed(2);
  let solid = "";
  let dashed = "";
  for (let k = 1; k < samples.length; k++) {
    const [q, s] = [samples[k - 1], samples[k]];
    const [Xq, Yq, X, Y] = [x(q.date), y(100 - q.usedPercent), x(s.date), y(100 - s.usedPercent)];
    if (!(X >= 0 && Xq <= plot)) continue;
    const segment = "M" + fixed(Math.max(0, Xq)) + " " + fixed(Yq) + "L" +
      fixed(Math.min(plot, X)) + " " + fixed(Y);
    if (s.startsSegment || s.transition != null) dashed += segment;
    else solid += segment;
  }
  return { solid, dashed };
}

// Two strokes of the line, each rasterized the way the chart strokes it: the pixels inked by
// either, those whose coverage differs by more than a quarter, and the largest difference.
function pixelDifference(page, a, b) {
  return page.evaluate(([first, second]) => {
    const box = document.getElementById("chart").viewBox.baseVal;
    const raster = (d) => {
      const canvas = document.createElement("canvas");
      canvas.width = box.width;
      canvas.height = box.height;
      const context = canvas.getContext("2d");
      context.lineWidth = 2;
      context.stroke(new Path2D(d));
      return context.getImageData(0, 0, box.width, box.height).data;
    };
    const [p, q] = [raster(first), raster(second)];
    let differing = 0;
    let inked = 0;
    let largest = 0;
    for (let i = 3; i < p.length; i += 4) {
      if (p[i] || q[i]) inked++;
      if (Math.abs(p[i] - q[i]) > 64) differing++;
      largest = Math.max(largest, Math.abs(p[i] - q[i]));
    }
    return { differing, inked, largest };
  }, [a, b]);
}

test("a week of samples: the line at pixel resolution, every gap and marker as before", async () => {
  const samples = week();
  const page = await show({ state: state(samples) });
  const reference = everySegment(samples, 408);
  const drawn = await page.locator("#chart").evaluate((svg) => ({
    gap: svg.querySelector("path.gap").getAttribute("d"),
    line: svg.querySelector("path.line").getAttribute("d"),
    marks: [...svg.querySelectorAll("circle")].map((c) =>
      [c.getAttribute("class"), c.getAttribute("cx"), c.getAttribute("cy"),
        c.querySelector("title")?.textContent ?? null]),
  }));
  assert.equal(drawn.gap, reference.dashed);
  assert.deepEqual(drawn.marks.map((m) => m[3]), [
    "Сброс · 13 дек., 14:05", "Коррекция · 16 дек., 14:05", null,
  ]);
  // Far fewer segments than samples, yet the same pixels.
  const segments = (d) => d.split("M").length - 1;
  assert.ok(segments(drawn.line) < 8 * 372, segments(drawn.line) + " segments");
  assert.ok(segments(reference.solid) > 9000);
  const { differing, inked, largest } = await pixelDifference(page, drawn.line, reference.solid);
  assert.ok(inked > 700, inked + " pixels inked");
  // Only the antialiasing of a few edge pixels may differ, and none by half.
  assert.ok(differing <= inked * 0.01, differing + " of " + inked + " pixels differ");
  assert.ok(largest < 128, "a pixel differs by " + largest);
  await done(page);
});

test("a state with nothing new leaves the page as it was; the countdown still moves", async () => {
  const samples = week();
  const page = await show({ state: state(samples) });
  await page.evaluate(() => {
    window.__mutations = [];
    new MutationObserver((records) => {
      for (const record of records) {
        const node = record.target.nodeType === 1 ? record.target : record.target.parentElement;
        window.__mutations.push(node.id || node.closest("[id]").id);
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const mutations = () => page.evaluate(() => window.__mutations.splice(0));
  const republish = async (seconds) => {
    await page.clock.setFixedTime(new Date((NOW + seconds) * 1000));
    await page.evaluate((payload) => window.__bridge.emit("usage-updated", payload), state(samples));
    await settle(page);
  };
  const before = await page.locator("#chart").innerHTML();
  const drawnBefore = await drawing(page);
  const reference = () => page.locator("#chart circle.mark").first().getAttribute("cx");
  const resetX = await reference();
  assert.equal(await text(page, "#reset"), "Сброс через 2 ч. 30 мин. · 18 дек., 16:35");

  await republish(15);
  assert.deepEqual(await mutations(), []);
  await republish(30);
  assert.deepEqual(await mutations(), []);
  // The minute turns: the countdown moves, and two samples have left the week since, so the
  // line starts from the later one; the rest of the chart stays as it was.
  await republish(75);
  assert.equal(await text(page, "#reset"), "Сброс через 2 ч. 29 мин. · 18 дек., 16:35");
  assert.deepEqual([...new Set(await mutations())].sort(), ["chart", "reset"]);
  const drawnAfter = await drawing(page);
  const others = (records) => records.filter((record) => record.class !== "line");
  assert.deepEqual(others(drawnAfter), others(drawnBefore));
  const [was, is] = [drawnBefore, drawnAfter].map((records) =>
    records.find((record) => record.class === "line").d);
  let common = 0;
  while (common < was.length && was.at(-1 - common) === is.at(-1 - common)) common++;
  assert.notEqual(is, was);
  assert.ok(common > was.length - 100, "the line differs in its first " + (was.length - common));

  // Once the axis has moved by a quarter of a pixel, the chart is placed anew.
  await republish(450);
  assert.notEqual(await page.locator("#chart").innerHTML(), before);
  const firstX = async () => Number((await page.locator("#chart circle.mark").first()
    .getAttribute("cx")));
  assert.ok(Math.abs(await firstX() - (Number(resetX) - 450 / (7 * DAY) * 372)) < 0.011);

  // A new sample is drawn at once.
  await republish(460);
  await mutations();
  await page.evaluate((payload) => window.__bridge.emit("usage-updated", payload),
    state([...samples, sample(NOW + 455, 90)]));
  await settle(page);
  assert.ok((await mutations()).includes("chart"));

  // A new sample newer than the axis places it at once; the next state with nothing new leaves
  // it there.
  const grown = [...samples, sample(NOW + 455, 90), sample(NOW + 865, 91)];
  const placedAt = (seconds) => Number(resetX) - seconds / (7 * DAY) * 372;
  for (const [seconds, placed] of [[870, 870], [885, 870]]) {
    await page.clock.setFixedTime(new Date((NOW + seconds) * 1000));
    await page.evaluate((payload) => window.__bridge.emit("usage-updated", payload), state(grown));
    await settle(page);
    assert.ok(Math.abs(await firstX() - placedAt(placed)) < 0.011, seconds + " s");
  }
  await done(page);
});

test("a week left shown through refreshes and a reset draws as a page opened at each moment", async () => {
  // Each refresh lets go of the samples that left the week but the last of them, and adds one.
  const refreshed = (list, t, used, extra) =>
    [...list.slice(Math.max(0, list.findIndex((s) => s.date >= t - 7 * DAY) - 1)),
      sample(t, used, extra)];
  const shown = week();
  const at60 = refreshed(shown, NOW + 60, 71);
  const at120 = refreshed(at60, NOW + 120, 72);
  const reset = refreshed(at120, NOW + 180, 1, { transition: "reset" });
  const page = await show({ state: state(shown) });
  // Three refreshes, the last bringing a reset, then states with nothing new while a sample
  // leaves the week.
  for (const [seconds, samples, added] of [[60, at60, true], [120, at120, true],
    [180, reset, true], [195, reset], [250, reset]]) {
    await page.clock.setFixedTime(new Date((NOW + seconds) * 1000));
    await page.evaluate((payload) => window.__bridge.emit("usage-updated", payload),
      state(samples));
    await settle(page);
    const fresh = await show({ state: state(samples), now: NOW + seconds });
    const step = seconds + " s";
    const [a, b] = [await drawing(page), await drawing(fresh)];
    // A new sample places the axis, so the chart is the fresh one; between refreshes its line
    // may go by other pixel columns, but inks the same pixels.
    if (added) assert.deepEqual(a, b, step);
    const line = (records) => records.find((record) => record.class === "line").d;
    const others = (records) => records.filter((record) => record.class !== "line");
    assertSameDrawing(others(a), others(b), 0.26, step);
    const { differing, inked, largest } = await pixelDifference(page, line(a), line(b));
    assert.ok(differing <= inked * 0.01, step + ": " + differing + " of " + inked + " differ");
    assert.ok(largest < 128, step + ": a pixel differs by " + largest);
    await done(fresh);
  }
  await done(page);
});

test("samples added at the end or gone from the start draw as the history drawn anew; a changed past redraws", async () => {
  const samples = week();
  const grown = [...samples, sample(NOW - 40, 70), sample(NOW - 30, 30, { transition: "reset" }),
    sample(NOW - 20, 31)];
  // A sample of the past changed and one more at the end; then the past thinned.
  const changed = [...grown.slice(0, 5000), { ...grown[5000], usedPercent: 90 },
    ...grown.slice(5001), sample(NOW - 15, 32)];
  const thinned = [...changed.filter((s, i) => i % 2 === 0 || s.date > NOW - DAY),
    sample(NOW - 10, 33)];
  // The week moves on: the oldest samples go, first those left of the chart, then some it
  // drew, then up to a reset it marked, and new ones come.
  const pruned = [...grown.slice(3), sample(NOW - 19, 31)];
  const inside = [...pruned.slice(40), sample(NOW - 18, 31)];
  const pastReset = [...inside.slice(inside.findIndex((s) => s.transition === "reset") + 1),
    sample(NOW - 17, 31)];
  const page = await show({ state: state(samples) });
  const chart = (shown) => shown.locator("#chart").innerHTML();
  for (const next of [grown, pruned, inside, pastReset, changed, thinned]) {
    await page.evaluate((payload) => window.__bridge.emit("usage-updated", payload), state(next));
    await settle(page);
    const fresh = await show({ state: state(next) });
    assert.equal(await chart(page), await chart(fresh));
    await done(fresh);
  }
  await done(page);
});

// The shell's form of a state whose samples go in pieces of one clock hour each: the same text
// of a piece keeps its id, the pieces of one array stand as one mark, and the page is sent only
// the pieces it does not hold yet.
function shellPieces() {
  const ids = new Map();
  let held = new Set();
  return (payload) => {
    const added = {};
    const named = new Set();
    const copy = structuredClone(payload);
    for (const entry of Object.values(copy.history)) {
      const runs = new Map();
      for (const s of entry.samples) {
        const hour = Math.floor(s.date / HOUR);
        if (!runs.has(hour)) runs.set(hour, []);
        runs.get(hour).push(JSON.stringify(s));
      }
      const run = [...runs.values()].map((run) => {
        const json = run.join(",");
        if (!ids.has(json)) ids.set(json, ids.size + 1);
        const id = ids.get(json);
        if (!held.has(id)) added[id] = json;
        named.add(id);
        return id;
      });
      // Pieces side by side stand as one mark of their ids.
      entry.samples = run.length ? ["\u0000vornatil-piece:" + run.join(",")] : [];
    }
    const kept = [...named].filter((id) => held.has(id));
    held = named;
    return [JSON.stringify(copy), added, kept];
  };
}

test("a state in pieces: drawn as the whole text; unchanged pieces are the same samples", async () => {
  const samples = week();
  const other = samples.slice(0, 2000).map((s) => ({ ...s, usedPercent: s.usedPercent / 2 }));
  const withOther = (list) => {
    const payload = state(list);
    payload.history["Codex|v"] = history(other);
    return payload;
  };
  const encode = shellPieces();
  const page = await show({
    state: state([]),
    replies: { get_state: { envelope: { ok: true, pieced: encode(withOther(samples)) } } },
  });
  await page.evaluate(() => {
    window.__seen = [];
    window.vornatil.listen("usage-updated", (payload) => window.__seen.push(payload));
  });
  const chart = (shown) => shown.locator("#chart").innerHTML();
  const publish = async (payload) => {
    await page.evaluate((args) => window.__vornatilDispatchPieces("usage-updated", ...args),
      encode(payload));
    await settle(page);
  };
  const whole = await show({ state: withOther(samples) });
  assert.equal(await chart(page), await chart(whole));
  await done(whole);

  // The same pieces again: the very same arrays, and the values of the whole text.
  const before = await chart(page);
  await publish(withOther(samples));
  await publish(withOther(samples));
  assert.equal(await chart(page), before);
  // The chart drew them without making their items.
  assert.ok(await page.evaluate(() => window.__seen.every((payload) =>
    Object.getOwnPropertyDescriptor(payload.history["Codex|w"], "samples").get !== undefined)));
  const seen = await page.evaluate(() => {
    const [a, b] = window.__seen.splice(0, 1).concat(window.__seen);
    return {
      same: a.history["Codex|w"].samples === b.history["Codex|w"].samples,
      frozen: Object.isFrozen(b.history["Codex|w"].samples[0]),
      json: JSON.stringify(b),
    };
  });
  assert.ok(seen.same);
  assert.ok(seen.frozen);
  assert.deepEqual(JSON.parse(seen.json), withOther(samples));

  // A past hour changed and a sample added: that hour's samples are new, the others the same
  // objects, and the chart as a fresh page draws it.
  const changed = [...samples.slice(0, 5000), { ...samples[5000], usedPercent: 90 },
    ...samples.slice(5001), sample(NOW - 15, 32)];
  await page.evaluate(() => {
    // A handler that freezes what it is given before anything read it still reads the samples.
    window.vornatil.listen("usage-updated", (payload) => Object.freeze(payload.history["Codex|v"]));
  });
  await publish(withOther(changed));
  const shared = await page.evaluate((index) => {
    const [a, b] = window.__seen.splice(0);
    const [was, now] = [a.history["Codex|w"].samples, b.history["Codex|w"].samples];
    return { length: now.length, changed: now[index].usedPercent, kept: was[0] === now[0],
      renewed: was[index] !== now[index], json: JSON.stringify(b) };
  }, 5000);
  assert.equal(shared.length, changed.length);
  assert.equal(shared.changed, 90);
  assert.ok(shared.kept);
  assert.ok(shared.renewed);
  assert.deepEqual(JSON.parse(shared.json), withOther(changed));
  const fresh = await show({ state: withOther(changed) });
  assert.equal(await chart(page), await chart(fresh));
  await done(fresh);

  // An event kept by a handler and read only after its pieces were dropped reads as it was.
  const once = state(changed);
  once.history["Codex|u"] = history(other.map((s) => ({ ...s, usedPercent: 1 })));
  await publish(once);
  await publish(state(changed));
  const kept = await page.evaluate(() => JSON.stringify(window.__seen.at(-2)));
  assert.deepEqual(JSON.parse(kept), once);
  await done(page);
});
