// The page bridge on a week of history: fifteen windows of one sample a minute (10,082 each),
// in pieces of one clock hour each, handed over as the shell hands them after a page loads
// (batches of about 512 KiB ahead, then the event that names them all), with a handler that
// keeps the state and reads the samples of one window as the popup does (in columns, through the
// bridge). Then one more event that keeps every piece, as most publishes do. With --in-turns,
// fourteen more such events come before the last, each read by the next window, as when the user
// looks at every window in turn.
//
//   node bench/page_week_heap.mjs [BRIDGE_JS] [--runs N] [--in-turns]
//
// Each run is a fresh page in headless Chromium (--expose-gc). Reported per run and as medians:
// the time of the hand-over (the batches and the event, to the handler's return), the time of
// the read of one window, the time of the event that follows (with --in-turns, of all that
// follow), and after forced collections the JavaScript heap in use plus the array buffers'
// memory outside it (Runtime.getHeapUsage).
// Needs tests/pages' packages (npm ci there).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(path.join(root, "tests/pages/package.json"));
const { chromium } = require("playwright-core");

let bridgeFile = path.join(root, "desktop/shell/bridge.js");
let runs = 5;
let inTurns = false;
for (let i = 2; i < process.argv.length; i++) {
  if (process.argv[i] === "--runs") runs = Number(process.argv[++i]);
  else if (process.argv[i] === "--in-turns") inTurns = true;
  else bridgeFile = process.argv[i];
}
const bridge = readFileSync(bridgeFile, "utf8");
const texts = readFileSync(path.join(root, "bench/page_week_texts.js"), "utf8");

// In the page: builds the week's texts as the shell writes them, then hands them over.
async function handOver(inTurns) {
  // In a scope of its own, so that no handler's closure holds the texts.
  const { text, batches, kept } = weekTexts();

  let state = null;
  window.vornatil.listen("usage-updated", (payload) => { state = payload; });
  window.__keep = () => state;
  const samples = (w) => window.__vornatilSampleColumns(state.history["Codex|w" + w], "samples");
  // The shell runs each batch as a call of its own: the longest one holds the page that long.
  let longest = 0;
  const t0 = performance.now();
  for (const b of batches) {
    const before = performance.now();
    window.__vornatilStorePieces(b);
    longest = Math.max(longest, performance.now() - before);
  }
  const before = performance.now();
  window.__vornatilDispatchPieces("usage-updated", text, {}, kept);
  const t1 = performance.now();
  longest = Math.max(longest, t1 - before);
  const read = samples(0).length;
  const t2 = performance.now();
  for (let w = 1; inTurns && w < 15; w++) {
    window.__vornatilDispatchPieces("usage-updated", text, {}, kept);
    if (samples(w).length !== read) throw new Error("a window short");
  }
  window.__vornatilDispatchPieces("usage-updated", text, {}, kept);
  const t3 = performance.now();
  if (samples(0).length !== read) throw new Error("not the same window");
  return { handOver: t1 - t0, longest, read: t2 - t1, next: t3 - t2, samples: read,
    batches: batches.length };
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--js-flags=--expose-gc"],
});
const rows = [];
try {
  for (let r = 0; r < runs; r++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.addInitScript({ content: bridge });
    await page.addInitScript({ content: texts });
    await page.goto("data:text/html,<!doctype html><title>week</title>");
    const times = await page.evaluate(handOver, inTurns);
    const session = await context.newCDPSession(page);
    await page.evaluate(() => { for (let i = 0; i < 4; i++) window.gc(); });
    const heap = await session.send("Runtime.getHeapUsage");
    rows.push({ ...times, heap: heap.usedSize, buffers: heap.backingStorageSize ?? 0 });
    await context.close();
  }
} finally {
  await browser.close();
}

const mib = (bytes) => (bytes / 1048576).toFixed(2);
const median = (key) => {
  const sorted = rows.map((row) => row[key]).sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
console.log("bridge: " + path.relative(process.cwd(), bridgeFile) + ", " + rows[0].batches +
  " batches ahead, samples read: " + rows[0].samples + (inTurns ? ", in every window in turn" : ""));
console.log("run  hand-over ms  longest call ms  read ms  next event ms  heap MiB  buffers MiB");
rows.forEach((row, i) => console.log(String(i + 1).padStart(3) + row.handOver.toFixed(1).padStart(14) +
  row.longest.toFixed(1).padStart(17) +
  row.read.toFixed(1).padStart(9) + row.next.toFixed(1).padStart(15) + mib(row.heap).padStart(10) +
  mib(row.buffers).padStart(13)));
console.log("med" + median("handOver").toFixed(1).padStart(14) +
  median("longest").toFixed(1).padStart(17) + median("read").toFixed(1).padStart(9) +
  median("next").toFixed(1).padStart(15) + mib(median("heap")).padStart(10) +
  mib(median("buffers")).padStart(13));
