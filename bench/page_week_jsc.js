// Run by bench/page_week_jsc after the bridge and bench/page_week_texts.js: the week handed over
// as the shell hands it after a page loads, then the samples of one window read as the popup
// reads them (in columns, through the bridge), then one more event that keeps every piece.
let state = null;
const samples = (w) => window.__vornatilSampleColumns(state.history["Codex|w" + w], "samples");
window.vornatil.listen("usage-updated", (payload) => { state = payload; });
collect("before");
let event = null;
let stored = 0;
(function () {
  const { text, batches, kept } = weekTexts();
  event = [text, kept];
  const t0 = now();
  for (const batch of batches) window.__vornatilStorePieces(batch);
  stored = now() - t0;
})();
collect("pieces stored (" + stored.toFixed(0) + " ms)");
let t0 = now();
window.__vornatilDispatchPieces("usage-updated", event[0], {}, event[1]);
collect("the event (" + (now() - t0).toFixed(0) + " ms)");
t0 = now();
const read = samples(0).length;
collect("one window read (" + (now() - t0).toFixed(0) + " ms)");
t0 = now();
window.__vornatilDispatchPieces("usage-updated", event[0], {}, event[1]);
if (samples(0).length !== read) throw new Error("not the same window");
collect("the next event (" + (now() - t0).toFixed(0) + " ms)");
