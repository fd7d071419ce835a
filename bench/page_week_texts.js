// The week's texts as the shell hands them to a page after it loads: fifteen windows of one
// sample a minute (10,082 each) in pieces of one clock hour, batches of about 512 KiB of
// pieces ahead, and the event that names them all. Shared by bench/page_week_heap.mjs (in
// Chromium) and bench/page_week_jsc (in the popup's engine); called in a scope of its own, so
// that no handler's closure holds the texts.
function weekTexts() {
  const windows = 15;
  const perWindow = 10082;
  const hour = 3600;
  const start = Date.UTC(2026, 11, 11, 11, 0, 0) / 1000 - 120;
  const number = (v) => Number.isInteger(v) ? v + ".0" : String(v);
  const pieces = [];
  const marks = [];
  for (let w = 0; w < windows; w++) {
    let used = 5 + w;
    const ids = [];
    let run = [];
    let runHour = null;
    const close = () => {
      if (!run.length) return;
      pieces.push(run.join(","));
      ids.push(pieces.length);
      run = [];
    };
    for (let i = 0; i < perWindow; i++) {
      // Dated when the reply comes: up to a second after the minute, never the same.
      const scatter = (Math.imul(i + 1, 2654435761) ^ Math.imul(w + 1, 40503)) >>> 0;
      const date = start + 60 * i + 0.123456 + scatter / 2 ** 32 * 0.9;
      if (Math.floor(date / hour) !== runHour) {
        close();
        runHour = Math.floor(date / hour);
      }
      let transition = "null";
      if (i === 3000) {
        used = 0;
        transition = '"reset"';
      } else if (i % 7 === 0) {
        used = Math.min(100, Math.round((used + 0.3) * 10) / 10);
      }
      run.push('{"date":' + number(date) + ',"usedPercent":' + number(used) +
        ',"startsSegment":' + (i === 3000 ? "true" : "false") + ',"transition":' + transition + "}");
    }
    close();
    marks.push(ids);
  }
  const history = {};
  marks.forEach((ids, w) => {
    history["Codex|w" + w] = { samples: ["\u0000vornatil-piece:" + ids.join(",")], recentRate: null,
      recentUsed: null, recentSeconds: null, forecast: null };
  });
  const text = JSON.stringify({ version: "1.4.0", history, refreshing: false });
  const batches = [];
  let batch = {};
  let size = 0;
  pieces.forEach((json, i) => {
    const entry = JSON.stringify(json).length + 12;
    if (size && size + entry > 512 * 1024) {
      batches.push(JSON.stringify(batch));
      batch = {};
      size = 0;
    }
    batch[i + 1] = json;
    size += entry;
  });
  batches.push(JSON.stringify(batch));
  return { text, batches, kept: pieces.map((_, i) => i + 1) };
}
// A script that a wrapper runs in a scope of its own still leaves it to the page.
globalThis.weekTexts = weekTexts;
