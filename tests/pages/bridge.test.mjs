// Events and replies in pieces, as the shell hands them to a page: whatever form the bridge keeps
// a piece in, a handler sees what the whole text parses to, with the items of pieces frozen and
// shared from event to event.
import assert from "node:assert/strict";
import { test } from "node:test";
import { pageSuite } from "./harness.mjs";
import { NOW } from "./fixtures.mjs";

const { show, done } = pageSuite({ now: NOW });

// A sample as the shell writes it, from the texts of its values.
const s = (date, used, starts = "false", transition = "null") =>
  `{"date":${date},"usedPercent":${used},"startsSegment":${starts},"transition":${transition}}`;

// The pieces of each case, as texts; `one` makes one piece of several samples.
const one = (...samples) => [samples.join(",")];
const cases = [
  ["negative zero", one(s("-0", "-0.0"), s("0", "-0e0"))],
  ["extreme doubles", one(s("5e-324", "1.7976931348623157e308"),
    s("-1.7976931348623157e308", "-5e-324"), s("1E2", "12345678901234567890"),
    s("1766000000.0", "0.1"))],
  ["null date and null used", one(s("null", "3"), s("4", "null"), s("null", "null", "true"))],
  ["repeated and out-of-order dates", one(s("5", "1"), s("5", "2"), s("3", "3"),
    s("-1", "4", "true"))],
  ["transitions of every kind of text", one(
    s("1", "1", "true", String.raw`"a\"b"`), s("2", "2", "false", String.raw`"c\\d\/"`),
    s("3", "3", "false", '"\u2028 \u2029"'), s("4", "4", "false", String.raw`"\u2028"`),
    s("5", "5", "false", String.raw`"\u0000x"`), s("6", "6", "false", '"😀"'), s("7", "7"),
    s("8", "8", "false", String.raw`"\ud83d\ude00 \ud800"`), s("9", "9", "false", '""'))],
  ["all-null transitions", [Array.from({ length: 60 }, (_, i) => s(String(1766000000 + 60 * i),
    String(i / 4), i === 0 ? "true" : "false")).join(",")]],
  ["one sample", [s("1766000000.0", "42.5")]],
  ["several sample pieces", [s("1", "1"), [s("2", "2"), s("3", "3")].join(","), s("4", "4", "true")]],
  ["spaces and a member given twice", [
    `{"date": 1 ,"usedPercent":2,"startsSegment":false,"transition":null}`,
    `{"date":1,"usedPercent":2,"startsSegment":false,"transition":"x","date":7}`,
    ` {"date":1,"usedPercent":2,"startsSegment":false,"transition":null}`]],
  ["other key orders", [
    `{"usedPercent":2,"date":1,"startsSegment":false,"transition":null}`,
    `{"date":1,"startsSegment":false,"usedPercent":2,"transition":null}`]],
  ["an extra member", [`{"date":1,"usedPercent":2,"startsSegment":false,"transition":null,"x":1}`,
    `{"date":1,"usedPercent":2,"startsSegment":false,"transition":null,"__proto__":{"a":1}}`]],
  ["a missing member", [`{"date":1,"usedPercent":2,"startsSegment":false}`]],
  ["values of other kinds", [s('"1"', "2"), s("1", "[2]"), s("1", "2", "0"), s("1", "2", "null"),
    s("1", "2", "false", '{"a":[1,-0]}'), s("true", "2")]],
  ["samples, then one value that is not", [[s("1", "1"), s("2", "2"), "3"].join(","),
    [s("4", "4"), `{"date":5}`].join(",")]],
  ["plain numbers", ["1,2,-0,3.5", "-0.0"]],
  ["an empty piece", [""]],
  // Dates as the clock gives them, to the nanosecond, and percents in a few decimals: the form
  // most pieces are kept in, and the samples that keep a piece out of it.
  ["an hour of samples as the clock dates them", [Array.from({ length: 60 }, (_, i) =>
    s(String(1767225600.123456789 + 59.999999871 * i), String(Math.round(i * 1.7) / 10),
      i === 0 ? "true" : "false", i === 30 ? '"reset"' : "null")).join(",")]],
  ["percents in hundredths, null, and the ends of their range", one(
    s("1767225600.5", "0.01"), s("1767225601.5", "99.99"), s("1767225602.5", "null"),
    s("1767225603.5", "327.67"), s("1767225604.5", "-327.67"), s("1767225605.5", "100.0"))],
  ...[["a percent past hundredths", "33.333333333333336"], ["negative zero", "-0.0"],
    ["a percent past the range", "327.68"], ["a percent at the null mark", "-327.68"],
    ["a tiny percent", "5e-324"]].map(([name, used]) => [name + " beside packed samples",
    one(s("1767225600.25", "1.5"), s("1767225660.25", used), s("1767225720.25", "2.5"))]),
  ...[["a date before the first", "1767225599.75"], ["a null date", "null"],
    ["a date past forty bits of steps", "1767487744.25"], ["a date of 2003", "1060000000.3"],
    ["a date of 2040", "2216000000.000001"]].map(([name, date]) => [name + " beside packed samples",
    one(s("1767225600.25", "1.5"), s(date, "2"), s("1767225720.25", "2.5"))]),
  // Dates below 2^30 s keep bits finer than the steps.
  ["a first date just before 2004", one(s("1073741823.0000001", "1"),
    s("1073741823.5000003", "1.5"), s("1073741824.25", "2"))],
  ["the last date that forty bits of steps reach", one(s("1767225600.0", "1"),
    s(String(1767225600 + (2 ** 40 - 1) / 2 ** 22), "2"))],
  // A pace that changes from sample to sample, a clock set back, percents that fall and jump
  // across their whole range, and steps as far from the first as a packed piece takes, and one
  // past that.
  ["an uneven pace, a clock set back and far dates", one(s("1767225600.123", "10", "true"),
    s("1767225659.994", "10.01"), s("1767225720.4", "9.99"), s("1767225716.9", "null"),
    s("1767225716.9", "0"), s("1767229316.9", "327.67", "true"), s("1767229376.9", "-327.67"),
    s(String(1767225600.123 + (2 ** 50 - 1) / 2 ** 22), "1"),
    s(String(1767225600.123 - (2 ** 50 - 1) / 2 ** 22), "2"), s("1767225600.123", "3"))],
  ["a date as far from the first as no packed piece takes", one(s("1767225600.0", "1"),
    s(String(1767225600 + 2 ** 28), "2"))],
  ["pieces of both kinds", [s("1", "1"), "[1,{\"a\":null}],\"t\"", s("2", "-0", "true", '"reset"')]],
  // Texts near the shell's own, which a reading that only drops the member names would misread.
  ["members out of order with values that fit the other places", [
    `{"date":1,"startsSegment":2,"usedPercent":true,"transition":null}`,
    `{"date":1,"usedPercent":2,"transition":null,"startsSegment":true}`]],
  ["values of the samples in arrays", [s("[1]", "2"), s("1", "[2,3]"), s("1", "2", "[true]")]],
  ["a transition text that holds the members", one(
    s("1", "1", "false", JSON.stringify(',"transition":null},{"date":')), s("2", "2"))],
  ["a member text inside another member's name", [
    String.raw`{"date":1,"usedPercent":2,"startsSegment":true,"transition":null,"x,\"usedPercent\":":1}`]],
  ["spaces between and around the samples", [s("1", "1") + " , " + s("2", "2"),
    "\n" + s("1", "1") + "," + s("2", "2") + " ", s("1", " 1 ", "\ttrue")]],
];

// Installs in the page `__describe`, a value as plain records that keep -0, member order and
// frozenness, and `__whole`, what the whole text of a payload parses to, with the items that come
// from pieces frozen as the bridge freezes them.
function installDescribe(page) {
  return page.evaluate(() => {
    const describe = (value) => {
      if (value === null || typeof value !== "object")
        return Object.is(value, -0) ? "-0" : typeof value + " " + JSON.stringify(value);
      return { array: Array.isArray(value), frozen: Object.isFrozen(value),
        members: Object.keys(value).map((key) => [key, describe(value[key])]) };
    };
    const deepFreeze = (value) => {
      if (value && typeof value === "object") {
        for (const key of Object.keys(value)) deepFreeze(value[key]);
        Object.freeze(value);
      }
    };
    const mark = "\u0000vornatil-piece:";
    window.__describe = describe;
    // Every array that holds marks is written out with the pieces' texts in their place.
    window.__whole = (text, pieces) => {
      const frozen = [];
      const payload = JSON.parse(text, function (key, value) {
        if (!Array.isArray(value) || !value.some((item) => typeof item === "string" &&
            item.startsWith(mark))) return value;
        const parts = [];
        for (const item of value) {
          if (typeof item !== "string" || !item.startsWith(mark)) {
            parts.push(JSON.stringify(item));
            continue;
          }
          for (const id of item.slice(mark.length).split(",")) {
            if (pieces[id] === "") continue;
            parts.push(pieces[id]);
            frozen.push(JSON.parse("[" + pieces[id] + "]").length);
          }
        }
        // Parsed from the joined text, then frozen where the pieces' items stand.
        const array = JSON.parse("[" + parts.join(",") + "]");
        let at = 0;
        for (const item of value) {
          if (typeof item !== "string" || !item.startsWith(mark)) {
            at++;
            continue;
          }
          for (const id of item.slice(mark.length).split(",")) {
            const count = JSON.parse("[" + pieces[id] + "]").length;
            array.slice(at, at + count).forEach(deepFreeze);
            at += count;
          }
        }
        return array;
      });
      return payload;
    };
  });
}

// In the page: hands each case over in each of the three ways, under ids of its own.
async function handOver(cases) {
  const mark = (ids) => "\u0000vornatil-piece:" + ids.join(",");
  let seen = null;
  window.vornatil.listen("test-event", (payload) => { seen = payload; });
  let next = 1;
  const results = [];
  for (const [name, pieces] of cases) {
    for (const way of ["stored ahead", "added", "reply"]) {
      const ids = pieces.map(() => next++);
      const added = {};
      ids.forEach((id, i) => { added[id] = pieces[i]; });
      const text = JSON.stringify({ x: [mark(ids)], y: [0, mark(ids), { z: true }], n: -0 });
      let payload;
      if (way === "stored ahead") {
        for (const id of ids) window.__vornatilStorePieces(JSON.stringify({ [id]: added[id] }));
        window.__vornatilDispatchPieces("test-event", text, {}, ids);
        payload = seen;
      } else if (way === "added") {
        window.__vornatilDispatchPieces("test-event", text, added, []);
        payload = seen;
      } else {
        window.__bridge.replies.get_state = [{ envelope: { ok: true, pieced: [text, added, []] } }];
        payload = await window.vornatil.invoke("get_state");
      }
      // The columns of the samples, read before anything else reads them and after, against
      // each member of each element read in turn.
      const plainColumns = (array) => window.__describe({ date: array.map((item) => item.date),
        usedPercent: array.map((item) => item.usedPercent),
        startsSegment: array.map((item) => item.startsSegment),
        transition: array.map((item) => item.transition) });
      const columns = (holder, key) => {
        const c = window.__vornatilSampleColumns(holder, key);
        const each = (read) => Array.from({ length: c.length }, (_, k) => read(c.from + k));
        const listed = (map, otherwise) => (j) => map.has(j) ? map.get(j) : otherwise;
        return window.__describe({ date: each((j) => c.date[j]),
          usedPercent: each((j) => c.usedPercent[j]),
          startsSegment: each(listed(c.startsSegment, false)),
          transition: each(listed(c.transition, null)) });
      };
      const unread = columns(payload, "x");
      const actual = window.__describe(payload);
      const whole = window.__whole(text, added);
      results.push({ name: name + ", " + way, actual, expected: window.__describe(whole) });
      results.push({ name: name + ", " + way + ", columns",
        actual: [unread, columns(payload, "x"), columns(payload, "y")],
        expected: [plainColumns(whole.x), plainColumns(whole.x), plainColumns(whole.y)] });
    }
  }
  return results;
}

test("pieces of samples and of anything else read as the whole text, and so do their columns",
  async () => {
    const page = await show();
    await installDescribe(page);
    for (const { name, actual, expected } of await page.evaluate(handOver, cases))
      assert.deepEqual(actual, expected, name);
    await done(page);
  });

// A piece that is no JSON text of array elements stays text whatever it resembles: reading it
// fails as reading the whole text would.
test("a piece that does not parse never reads as samples", async () => {
  const page = await show();
  const s2 = (date, used, starts = "true") =>
    `{"date":${date},"usedPercent":${used},"startsSegment":${starts},"transition":null}`;
  const texts = [
    `{"date":{"date":1,"usedPercent":2,"startsSegment":true,"transition":null}`,
    `{"date":1,"usedP{"date":ercent":2,"startsSegment":true,"transition":null}`,
    `{"date":1,2,"usedPercent":3,"startsSegment":true,"transition":null}`,
    `{"date":1,2,true,3,"usedPercent":4,"startsSegment":false,"transition":null}`,
    `{"date":1,"usedPercent":2,"startsSegment":true,3,"transition":null},` + s2(4, 5, "false"),
    `{"date":1,"usedPercent":,"startsSegment":true,"transition":null}`,
    s2(1, 1) + s2(2, 2), s2(1, 1) + " " + s2(2, 2), s2(1, 1) + ",", s2(1, 1) + ",,",
    `{"date":1,"usedPercent":2,"startsSegment":true,"transition":null` ];
  const read = await page.evaluate((texts) => {
    let seen = null;
    window.vornatil.listen("test-event", (payload) => { seen = payload; });
    return texts.map((text, i) => {
      const id = 900 + i;
      window.__vornatilStorePieces(JSON.stringify({ [id]: text }));
      seen = null;
      window.__vornatilDispatchPieces("test-event",
        JSON.stringify({ x: ["\u0000vornatil-piece:" + id] }), {}, [id]);
      let value;
      try {
        value = seen && seen.x;
      } catch (error) {
        value = "thrown";
      }
      return Array.isArray(value) ? "samples" : "not read";
    });
  }, texts);
  assert.deepEqual(read, texts.map(() => "not read"));
  await done(page);
});

test("the items of pieces are the same from event to event; a kept event reads as it was",
  async () => {
    const page = await show();
    await installDescribe(page);
    const result = await page.evaluate(() => {
      const sample = (date, transition = "null") =>
        `{"date":${date},"usedPercent":-0,"startsSegment":false,"transition":${transition}}`;
      const pieces = { 1: [sample(1), sample(2)].join(","), 2: sample(3, '"reset"'), 3: "4,5",
        4: sample(6) };
      pieces[5] = pieces[1];
      const seen = [];
      window.vornatil.listen("test-event", (payload) => seen.push(payload));
      const texts = [];
      const send = (ids, added, kept) => {
        const mark = "\u0000vornatil-piece:" + ids.join(",");
        const text = JSON.stringify({ x: [mark], y: [mark, 0] });
        const given = {};
        for (const id of added) given[id] = pieces[id];
        window.__vornatilDispatchPieces("test-event", text, given, kept);
        texts.push(text);
        return seen.at(-1);
      };
      const same = (payload) => JSON.stringify(window.__describe(payload)) ===
        JSON.stringify(window.__describe(window.__whole(texts[seen.indexOf(payload)], pieces)));
      const out = {};
      // Unread, then read a second time: the very same array, and so the same items.
      const a = send([1, 2, 3], [1, 2, 3], []);
      const b = send([1, 2, 3], [], [1, 2, 3]);
      out.sameUnread = a.x === b.x;
      const read = b.x;
      const c = send([1, 2, 3], [], [1, 2, 3]);
      out.sameRead = c.x === read;
      // A new run of pieces is a new array; the pieces read before keep their items.
      const d = send([2, 1, 4], [4], [1, 2]);
      out.newArray = d.x !== read;
      out.sharedItems = d.x[0] === read[2] && d.x[1] === read[0] && d.x[2] === read[1];
      out.sharedMixed = d.y[0] === read[2] && d.y[1] === read[0];
      // Read only once later events dropped their pieces: as they were.
      const kept = send([4, 3], [3], [4]);
      const renewed = send([5], [5], []);
      send([], [], []);
      out.read = [a, b, c, d, kept, renewed].map(same);
      out.renewed = renewed.x[0] !== read[0];
      return out;
    });
    assert.deepEqual(result, { sameUnread: true, sameRead: true, newArray: true,
      sharedItems: true, sharedMixed: true, read: [true, true, true, true, true, true],
      renewed: true });
    await done(page);
  });

test("a page that reads windows in turns reads each event as the whole text and keeps the " +
  "items of what it reads at every event only", async () => {
  const page = await show();
  await installDescribe(page);
  const result = await page.evaluate(() => {
    const sample = (date, used) =>
      `{"date":${date},"usedPercent":${used},"startsSegment":false,"transition":null}`;
    const pieces = {};
    for (let id = 1; id <= 7; id++) pieces[id] = [sample(id, id / 2), sample(id + 0.5, -0)].join(",");
    let seen = null;
    window.vornatil.listen("test-event", (payload) => { seen = payload; });
    const mark = (ids) => "\u0000vornatil-piece:" + ids.join(",");
    let held = new Set();
    const sent = [];
    // Windows a, b and c of two pieces each; a's second piece is 7 from the seventh event on.
    const send = (n, read) => {
      const windows = { a: n < 7 ? [1, 2] : [1, 7], b: [3, 4], c: [5, 6] };
      const text = JSON.stringify({ history: Object.fromEntries(Object.entries(windows).map(
        ([name, ids]) => [name, { samples: [mark(ids)] }])) });
      const all = Object.values(windows).flat();
      const added = {};
      for (const id of all) if (!held.has(id)) added[id] = pieces[id];
      window.__vornatilDispatchPieces("test-event", text, added, all.filter((id) => held.has(id)));
      held = new Set(all);
      const array = read ? seen.history[read].samples : null;
      // Compared once all are sent: a comparison reads every window.
      sent.push([text, seen]);
      return array;
    };
    const a1 = send(1, "a");
    const a2 = send(2, "a");
    send(3, "b");
    const a4 = send(4, "a");
    send(5, "");
    const a6 = send(6, "a");
    const a7 = send(7, "a");
    send(8, "c");
    const a9 = send(9, "a");
    return {
      equal: sent.map(([text, payload]) => JSON.stringify(window.__describe(payload)) ===
        JSON.stringify(window.__describe(window.__whole(text, pieces)))),
      // Read at every event: the very same array.
      readAtEvery: a2 === a1,
      // Left for one event, or not read at one: made anew, items and all.
      anewAfterAnother: a4 !== a1 && a4[0] !== a1[0] && a4[0].date === a1[0].date,
      anewAfterNone: a6 !== a4 && a6[0] !== a4[0],
      // A new piece makes a new array; the piece read at the event before keeps its items.
      newPieceSharesTheRead: a7 !== a6 && a7[0] === a6[0] && a7[2] !== a6[2],
      anewLater: a9[0] !== a7[0],
    };
  });
  assert.deepEqual(result, { equal: Array(9).fill(true), readAtEvery: true,
    anewAfterAnother: true, anewAfterNone: true, newPieceSharesTheRead: true, anewLater: true });
  await done(page);
});

test("the columns of a member follow what handlers did to it", async () => {
  const page = await show();
  const result = await page.evaluate(() => {
    const sample = (date, used) =>
      `{"date":${date},"usedPercent":${used},"startsSegment":false,"transition":null}`;
    let seen = null;
    window.vornatil.listen("test-event", (payload) => { seen = payload; });
    const send = (id) => {
      window.__vornatilDispatchPieces("test-event",
        JSON.stringify({ x: ["\u0000vornatil-piece:" + id] }),
        { [id]: [sample(1, 1), sample(2, 2)].join(",") }, []);
      return seen;
    };
    const dates = (holder) => {
      const columns = window.__vornatilSampleColumns(holder, "x");
      return columns && columns.date.slice(columns.from, columns.from + columns.length);
    };
    const out = {};
    // Frozen before anything read it, the member stays read on demand.
    const frozen = Object.freeze(send(800));
    out.unread = dates(frozen);
    frozen.x.push({ date: 3 });
    frozen.x[0] = { date: 0 };
    out.changed = dates(frozen);
    const replaced = send(801);
    replaced.x = [{ date: 5 }];
    out.replaced = dates(replaced);
    const other = send(802);
    other.x = 5;
    out.noArray = dates(other);
    return out;
  });
  assert.deepEqual(result, { unread: [1, 2], changed: [0, 2, 3], replaced: [5], noArray: null });
  await done(page);
});

// The ids are numbers, as the bridge reads them from the texts, and a piece is found as a Map
// keyed by those numbers finds it: stored ahead in batches that set some again, kept by events
// that name some twice, in any order, and some ids no shell gives.
test("pieces are found by their ids as a Map of them finds them", async () => {
  const page = await show();
  const result = await page.evaluate(() => {
    const mark = "\u0000vornatil-piece:";
    const piece = (n) => `{"date":${n},"usedPercent":1,"startsSegment":false,"transition":null}`;
    let seed = 7;
    const random = (n) => (seed = (seed * 1103515245 + 12345) % 2147483648) % n;
    const odd = ["-0", "0", "1e21", "Infinity", "-Infinity", "NaN", "abc", "2.5", "-3"];
    const batches = [{}, {}, {}];
    for (let k = 0; k < 600; k++) batches[random(3)][String(random(400))] = piece(k);
    odd.forEach((id, k) => { batches[k % 3][id] = piece(1000 + k); });
    const model = new Map();
    for (const batch of batches) {
      window.__vornatilStorePieces(JSON.stringify(batch));
      for (const id of Object.keys(batch)) model.set(Number(id), batch[id]);
    }
    let seen = null;
    window.vornatil.listen("test-event", (payload) => { seen = payload; });
    // Each id in an element of its own, those found read as their piece, the others as the mark.
    const expected = (names) => JSON.stringify(names.flatMap((name) => model.has(Number(name))
      ? JSON.parse("[" + model.get(Number(name)) + "]") : [mark + name]));
    const send = (names, kept, added = {}) => {
      window.__vornatilDispatchPieces("test-event",
        JSON.stringify({ x: names.map((name) => mark + name), y: 0 }), added, kept);
      return JSON.stringify(seen.x);
    };
    const names = [...odd, "404", "-1"];
    for (let id = 399; id >= 0; id--) names.push(String(id));
    const out = { stored: send(names, [...model.keys(), 17, 17, 404]) === expected(names) };
    // Kept in part, with one piece brought and one given anew: the others are dropped.
    const kept = [...model.keys()].filter((id, k) => k % 2 === 0 || Number.isNaN(id));
    const added = { 12: piece(12000), "-0": piece(0) };
    for (const id of [...model.keys()]) if (!kept.some((k) => Object.is(k, id))) model.delete(id);
    for (const id of Object.keys(added)) model.set(Number(id), added[id]);
    out.kept = send(names, kept, added) === expected(names);
    // Kept by all their ids, in another order, with -0 for 0, while some id is no number and
    // once all are numbers: the same pieces. Then as many ids as pieces but one named twice, one
    // as a text or one that names none: the piece left out is dropped.
    const keep = (ids) => {
      const same = (a, b) => a === b || (a !== a && b !== b);
      for (const id of [...model.keys()]) if (!ids.some((k) => same(k, id))) model.delete(id);
      return send(names, ids) === expected(names);
    };
    const reordered = () => [...model.keys()].reverse().map((id) => id === 0 ? -0 : id);
    out.allKept = keep(reordered());
    const numbered = () => [...model.keys()].filter((id) => !Number.isNaN(id));
    out.twiceBesideNaN = keep([NaN, ...numbered().slice(1), numbered()[1]]);
    out.numbersOnly = keep(numbered());
    out.allNumbersKept = keep(reordered());
    const held = () => [...model.keys()].sort((a, b) => a - b);
    out.twice = keep([...held().slice(1), held()[2]]);
    out.text = keep([String(held()[0]), ...held().slice(1)]);
    out.none = keep([-5, ...held().slice(1)]);
    return out;
  });
  assert.deepEqual(result, { stored: true, kept: true, allKept: true, twiceBesideNaN: true,
    numbersOnly: true, allNumbersKept: true, twice: true, text: true, none: true });
  await done(page);
});
