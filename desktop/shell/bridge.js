// The page side of the shell, placed in every page before its own scripts run.
// window.vornatil.invoke(command, args)   -> Promise of the JSON reply; rejects with the bare text
// window.vornatil.listen(event, handler)  -> Promise of an unlisten function
// window.vornatil.window.hide()           -> Promise
// window.vornatil.window.onFocusChanged(handler(focused)) -> Promise of an unlisten function
// An element with the attribute data-vornatil-drag-region drags the frameless window; a double
// press on it toggles maximising. Its children are not drag regions unless marked too.
(function () {
  "use strict";
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.vornatil;
  const listeners = new Map();

  function call(command, args) {
    if (!channel) return Promise.reject("Канал связи с приложением недоступен.");
    return channel.postMessage({ command: String(command), args: args || {} })
      .then(function (reply) {
        if (typeof reply === "string") reply = JSON.parse(reply);
        // A reply in pieces (the state) shares them with the events, as an event does.
        if (reply && reply.ok === true && Array.isArray(reply.pieced))
          return take(reply.pieced[0], reply.pieced[1], reply.pieced[2]);
        if (reply && reply.ok === true) return reply.value;
        throw reply && typeof reply.error === "string" ? reply.error : "Неизвестная ошибка.";
      }, function (error) {
        throw error && error.message ? String(error.message) : String(error);
      });
  }

  function subscribe(event, handler) {
    if (typeof handler !== "function") return Promise.reject("Нужен обработчик события.");
    let set = listeners.get(event);
    if (!set) listeners.set(event, set = new Set());
    set.add(handler);
    return Promise.resolve(function () { set.delete(handler); });
  }

  function dispatch(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try { handler(payload); } catch (error) { console.error(error); }
    }
  }

  // The native side delivers events by calling these. A payload comes as JSON text, which the
  // engine parses far faster than script source. Long arrays that recur from event to event come
  // as pieces (runs of their elements) that are kept while events name them; in the text pieces
  // side by side stand as one string made of the mark and their ids, joined by commas.
  const PIECE = "\u0000vornatil-piece:";
  // Pieces by id. This engine's Map takes about a hundred bytes an entry, and a week is thousands
  // of pieces: those of number ids stand in two arrays in the order of their ids, some sixteen
  // bytes an entry, and are found by halving. Any other id (NaN, or not a number), which the
  // shell never gives, is kept in a Map. Reads and sets as a Map does.
  class Pieces {
    constructor() {
      this.ids = [];
      this.runs = [];
      this.others = new Map();
    }
    get size() {
      return this.ids.length + this.others.size;
    }
    // Where `id` stands in `ids`, or would.
    place(id) {
      let low = 0;
      let high = this.ids.length;
      while (low < high) {
        const middle = (low + high) >> 1;
        if (this.ids[middle] < id) low = middle + 1;
        else high = middle;
      }
      return low;
    }
    get(id) {
      if (typeof id !== "number" || id !== id) return this.others.get(id);
      const at = this.place(id);
      return this.ids[at] === id ? this.runs[at] : undefined;
    }
    has(id) {
      if (typeof id !== "number" || id !== id) return this.others.has(id);
      return this.ids[this.place(id)] === id;
    }
    // Whether `kept` names every piece and no other. An event names thousands, and most name them
    // all: ids that are all numbers are sorted natively and read beside `ids`, not looked up one
    // by one.
    holdsJust(kept) {
      if (kept.length !== this.size) return false;
      let numbers = this.others.size === 0;
      for (let i = 0; numbers && i < kept.length; i++) numbers = typeof kept[i] === "number";
      if (!numbers) {
        for (let i = 0; i < kept.length; i++) if (!this.has(kept[i])) return false;
        // As many as there are pieces, and each one of them: unless one is named twice.
        return new Set(kept).size === kept.length;
      }
      const sorted = new Float64Array(kept).sort();
      for (let i = 0; i < sorted.length; i++) if (sorted[i] !== this.ids[i]) return false;
      return true;
    }
    // Sets each [id, piece] of `pairs` in turn.
    setAll(pairs) {
      const numbered = [];
      for (const pair of pairs) {
        if (typeof pair[0] !== "number" || pair[0] !== pair[0]) this.others.set(pair[0], pair[1]);
        else numbered.push(pair);
      }
      if (numbered.length === 0) return;
      // The sort keeps their order among pairs of one id, and the last of those is what is set.
      numbered.sort((a, b) => a[0] - b[0]);
      const ids = [];
      const runs = [];
      let i = 0;
      for (let k = 0; k < numbered.length; k++) {
        const [id, run] = numbered[k];
        if (k + 1 < numbered.length && numbered[k + 1][0] === id) continue;
        for (; i < this.ids.length && this.ids[i] < id; i++) {
          ids.push(this.ids[i]);
          runs.push(this.runs[i]);
        }
        if (i < this.ids.length && this.ids[i] === id) i++;
        ids.push(id);
        runs.push(run);
      }
      for (; i < this.ids.length; i++) {
        ids.push(this.ids[i]);
        runs.push(this.runs[i]);
      }
      this.ids = ids;
      this.runs = runs;
    }
  }

  // By id: a piece of samples in a compact form, any other piece its text. A week of samples is
  // a hundred thousand objects, which every collection of the page's heap would go over again,
  // and as text twelve megabytes, while a page reads the samples of one window only.
  let pieces = new Pieces();
  // By id, the elements of the pieces read since the last event but one, and when. Those of a
  // window looked at once and left would otherwise stay for as long as the history names them: a
  // week, and some hundred bytes a sample.
  let items = new Map();
  // Counts the texts taken; what is read is marked with the count of the last one.
  let taken = 0;

  // Most pieces of samples are kept packed (`pack`), as a bare string when they have no
  // transition. The rest are kept as doubles in an ArrayBuffer: each date beside its used percent
  // (NaN for null, which JSON never gives), then a byte for each startsSegment. Transitions stand
  // aside, only in a piece that has any, as they are rare: a sample's index, then its transition,
  // for each sample that has one.
  class Samples {
    // `buffer` is the packed string, or the ArrayBuffer of doubles.
    constructor(buffer, transitions) {
      this.buffer = buffer;
      this.transitions = transitions;
    }
  }

  // Whether a kept piece is samples in one of the forms `decode` reads.
  const isSamples = (run) => typeof run === "string" || run instanceof Samples;

  // A piece kept as the text it came in, when it is no samples or not such as `compact` takes.
  class Text {
    constructor(text) {
      this.text = text;
    }
  }

  // What a piece handed over is kept as. The prefix spares parsing pieces that are not samples.
  function stored(run) {
    if (typeof run !== "string") return run;
    if (!run.startsWith('{"date":')) return new Text(run);
    const values = plainValues(run);
    if (values !== null) return pack(values) || wide(values, null);
    let items;
    try {
      items = JSON.parse("[" + run + "]");
    } catch (error) {
      return new Text(run);
    }
    return compact(items) || new Text(run);
  }

  // Most pieces are samples without a transition in the very text the shell writes. Their values
  // are read as one flat array, a date, a used percent and a startsSegment for each sample, with
  // no object for each: a page takes a week of them at once, and that garbage would spread what
  // the page keeps over more of the heap's blocks. Null for any other text: the members must
  // stand in this order in every sample and nowhere else, and what lies between them must read
  // as those three values and nothing more, so each value is what the whole text parses to.
  const MEMBERS = ['{"date":', ',"usedPercent":', ',"startsSegment":', ',"transition":null}'];
  const MEMBERS_LENGTH = MEMBERS.reduce((sum, member) => sum + member.length, 0);
  function plainValues(run) {
    let count = 0;
    let at = 0;
    while (at < run.length) {
      for (const member of MEMBERS) {
        const found = run.indexOf(member, at);
        if (found < 0) return null;
        at = found + member.length;
      }
      count++;
    }
    const flat = run.replaceAll(MEMBERS[0], "").replaceAll(MEMBERS[1], ",")
      .replaceAll(MEMBERS[2], ",").replaceAll(MEMBERS[3], "");
    // Members found more often than in order.
    if (flat.length !== run.length - count * (MEMBERS_LENGTH - 2)) return null;
    let values;
    try {
      values = JSON.parse("[" + flat + "]");
    } catch (error) {
      return null;
    }
    return values.length === 3 * count && ofSampleKinds(values) ? values : null;
  }

  // Whether flat values are a date and a used percent, each a number or null, and a
  // startsSegment, for each sample.
  function ofSampleKinds(values) {
    for (let i = 0; i < values.length; i += 3) {
      const date = values[i];
      const usedPercent = values[i + 1];
      if ((typeof date !== "number" && date !== null) ||
          (typeof usedPercent !== "number" && usedPercent !== null) ||
          typeof values[i + 2] !== "boolean") return false;
    }
    return true;
  }

  // Only objects of exactly these members in this order: any other would not read back the same.
  // Their values go flat as a plain piece's do, the transitions aside.
  function compact(items) {
    const count = items.length;
    const values = new Array(3 * count);
    let transitions = null;
    for (let i = 0; i < count; i++) {
      const item = items[i];
      if (item === null || typeof item !== "object") return null;
      const keys = Object.keys(item);
      if (keys.length !== 4 || keys[0] !== "date" || keys[1] !== "usedPercent" ||
          keys[2] !== "startsSegment" || keys[3] !== "transition") return null;
      const { date, usedPercent, startsSegment, transition } = item;
      if (typeof transition !== "string" && transition !== null) return null;
      values[3 * i] = date;
      values[3 * i + 1] = usedPercent;
      values[3 * i + 2] = startsSegment;
      if (transition !== null) {
        if (transitions === null) transitions = [];
        transitions.push(i, transition);
      }
    }
    if (!ofSampleKinds(values)) return null;
    const packed = pack(values);
    if (packed === null) return wide(values, transitions);
    return transitions === null ? packed : new Samples(packed, transitions);
  }

  function wide(values, transitions) {
    const count = values.length / 3;
    const buffer = new ArrayBuffer(17 * count);
    const numbers = new Float64Array(buffer, 0, 2 * count);
    const flags = new Uint8Array(buffer, 16 * count, count);
    for (let i = 0; i < count; i++) {
      const date = values[3 * i];
      const usedPercent = values[3 * i + 1];
      numbers[2 * i] = date === null ? NaN : date;
      numbers[2 * i + 1] = usedPercent === null ? NaN : usedPercent;
      flags[i] = values[3 * i + 2] ? 1 : 0;
    }
    return new Samples(buffer, transitions);
  }

  // The first date as a double, then for each sample two counts of a variable number of bytes
  // (seven bits to a byte, lowest first, the top bit set on all but the last): its date as whole
  // steps of 2^-22 s after the first, given as how much the step from the date before changed,
  // and how much its used percent changed in hundredths (NULL for null), beside its
  // startsSegment. A date from 2004 to 2038 keeps no finer bit than that step; a service gives
  // its percent in a few decimals; samples come at a steady pace. So most samples take two to
  // five bytes. A piece any of whose samples would not read back bit for bit stays in doubles.
  // The bytes are kept as a string of 16-bit units, two bytes to a unit and a zero after an odd
  // last byte (no sample is one byte long): an ArrayBuffer costs this engine some 130 bytes beside
  // its own, a string some ten, and a week is thousands of pieces.
  const STEPS = 4194304;
  const NULL = -32768;
  const FAR = 2 ** 50;
  // Signed counts as unsigned ones: 0, -1, 1, -2, ... as 0, 1, 2, 3, ...
  const zigzag = (n) => n >= 0 ? 2 * n : -2 * n - 1;
  const unzigzag = (n) => n % 2 === 0 ? n / 2 : -(n + 1) / 2;
  // Where a piece is packed before its bytes are copied out, and where they are read back; one of
  // up to 64 KiB is kept.
  let scratch = new Uint8Array(1024);
  const room = (bytes) => bytes <= scratch.length ? scratch
    : bytes <= 65536 ? (scratch = new Uint8Array(bytes)) : new Uint8Array(bytes);
  function pack(values) {
    const count = values.length / 3;
    const base = count > 0 ? values[0] : null;
    if (typeof base !== "number") return null;
    const out = room(9 + 11 * count);
    let at = 8;
    const put = (n) => {
      while (n >= 128) {
        out[at++] = n % 128 + 128;
        n = Math.floor(n / 128);
      }
      out[at++] = n;
    };
    let steps = 0;
    let pace = 0;
    let hundredths = 0;
    for (let i = 0; i < count; i++) {
      const date = values[3 * i];
      const usedPercent = values[3 * i + 1];
      const step = (date - base) * STEPS;
      // Plus zero: a count read back is never -0, so a -0 percent must fail the check below.
      const used = usedPercent === null ? NULL : Math.round(usedPercent * 100) + 0;
      if (!(Math.abs(step) < FAR && Math.floor(step) === step && used >= NULL && used < 32768) ||
          !Object.is(base + step / STEPS, date) ||
          !Object.is(used === NULL ? null : used / 100, usedPercent)) return null;
      put(zigzag(step - steps - pace));
      put(2 * zigzag(used - hundredths) + (values[3 * i + 2] ? 1 : 0));
      pace = step - steps;
      steps = step;
      hundredths = used;
    }
    new Float64Array(out.buffer, 0, 1)[0] = base;
    if (at % 2 === 1) out[at++] = 0;
    const units = new Uint16Array(out.buffer, 0, at / 2);
    let text = "";
    // In calls of a bounded number of arguments.
    for (let i = 0; i < units.length; i += 8192)
      text += String.fromCharCode.apply(null, units.subarray(i, i + 8192));
    return text;
  }

  // The bytes of a packed piece, in `room`.
  function unpacked(text) {
    const bytes = room(2 * text.length);
    const units = new Uint16Array(bytes.buffer, 0, text.length);
    for (let i = 0; i < text.length; i++) units[i] = text.charCodeAt(i);
    return bytes;
  }

  // Hands each sample of a piece kept compact to `add(date, usedPercent, startsSegment,
  // transition)`, in order.
  function decode(run, add) {
    const packed = typeof run === "string" ? run : run.buffer;
    const transitions = typeof run === "string" ? null : run.transitions;
    // Asked for every sample in turn.
    let t = 0;
    const transition = (i) => {
      if (transitions === null || transitions[t] !== i) return null;
      t += 2;
      return transitions[t - 1];
    };
    if (typeof packed === "string") {
      const bytes = unpacked(packed);
      const end = 2 * packed.length;
      const base = new Float64Array(bytes.buffer, 0, 1)[0];
      let at = 8;
      const next = () => {
        let byte = bytes[at++];
        let n = byte % 128;
        for (let scale = 128; byte >= 128; scale *= 128) {
          byte = bytes[at++];
          n += byte % 128 * scale;
        }
        return n;
      };
      let steps = 0;
      let pace = 0;
      let hundredths = 0;
      for (let i = 0; at + 1 < end; i++) {
        pace += unzigzag(next());
        steps += pace;
        const used = next();
        const flag = used % 2;
        hundredths += unzigzag((used - flag) / 2);
        add(base + steps / STEPS, hundredths === NULL ? null : hundredths / 100, flag === 1,
          transition(i));
      }
    } else {
      const count = run.buffer.byteLength / 17;
      const numbers = new Float64Array(run.buffer, 0, 2 * count);
      const flags = new Uint8Array(run.buffer, 16 * count, count);
      for (let i = 0; i < count; i++) {
        const date = numbers[2 * i];
        const usedPercent = numbers[2 * i + 1];
        add(date === date ? date : null, usedPercent === usedPercent ? usedPercent : null,
          flags[i] === 1, transition(i));
      }
    }
  }

  function expand(run) {
    const items = [];
    decode(run, (date, usedPercent, startsSegment, transition) =>
      items.push(Object.freeze({ date, usedPercent, startsSegment, transition })));
    return items;
  }

  // A run of samples as columns: sample k stands at index from + k of `date` and `usedPercent`,
  // and under that index in the Maps `startsSegment` and `transition` unless it is false or null,
  // as nearly all are. A page that reads a window's values alone takes them so, without an object
  // for each sample: a week's items are ten thousand frozen objects, over a megabyte of the
  // page's heap.
  class Columns {
    constructor() {
      this.date = [];
      this.usedPercent = [];
      this.startsSegment = new Map();
      this.transition = new Map();
      this.from = 0;
      this.length = 0;
    }
    add(date, usedPercent, startsSegment, transition) {
      if (startsSegment !== false) this.startsSegment.set(this.length, startsSegment);
      if (transition !== null) this.transition.set(this.length, transition);
      this.date.push(date);
      this.usedPercent.push(usedPercent);
      this.length++;
    }
    // An element as a reader of the array would read its members.
    addItem(item) {
      this.add(item.date, item.usedPercent, item.startsSegment, item.transition);
    }
  }

  function columnsOf(array) {
    const columns = new Columns();
    for (let i = 0; i < array.length; i++) columns.addItem(array[i]);
    return columns;
  }

  function freeze(value) {
    if (value && typeof value === "object" && !Object.isFrozen(value)) {
      for (const key of Object.keys(value)) freeze(value[key]);
      Object.freeze(value);
    }
    return value;
  }

  // A piece's elements, parsed once while they are read. They are shared by the events that
  // follow, so kept from being changed by any handler.
  function parsed(id, run) {
    const samples = isSamples(run);
    if (!(run instanceof Text) && !samples) return run;
    const known = items.get(id);
    if (known !== undefined && known.run === run) {
      known.read = taken;
      return known.items;
    }
    const made = samples ? expand(run) : JSON.parse("[" + run.text + "]");
    if (!samples) for (const item of made) freeze(item);
    if (pieces.get(id) === run) items.set(id, { run, items: made, read: taken });
    return made;
  }

  // An array made of pieces alone, by their ids, joined when first read: a handler may keep an
  // event and read it after the pieces were dropped, so it holds its own. An event that names the
  // same ids as the last one gets the very same array, read or not. The arrays themselves are not
  // frozen: the engine moves a frozen array to a storage that is many times slower to build and
  // to read.
  class Joined {
    constructor(ids, runs) {
      this.ids = ids;
      this.runs = runs;
      this.value = null;
      this.read = 0;
      this.columns = null;
    }
    get() {
      if (this.value === null) {
        this.value = concat(this.runs.map((run, i) => parsed(this.ids[i], run)));
        this.runs = null;
      } else if (this.read !== taken) {
        for (const id of this.ids) {
          const known = items.get(id);
          if (known !== undefined) known.read = taken;
        }
      }
      this.read = taken;
      return this.value;
    }
    // The columns of what `get` gives. Made from the pieces while nothing has read it, so that no
    // item is made; once read, from the array itself, which a handler may have changed.
    sampleColumns() {
      if (this.value !== null) return columnsOf(this.value);
      if (this.columns === null) {
        const columns = new Columns();
        const add = (date, usedPercent, startsSegment, transition) =>
          columns.add(date, usedPercent, startsSegment, transition);
        this.runs.forEach((run, i) => {
          if (isSamples(run)) return decode(run, add);
          // As concat joins them: an array part by its elements, any other as one.
          const part = parsed(this.ids[i], run);
          if (!Array.isArray(part)) return columns.addItem(part);
          for (let k = 0; k < part.length; k++) columns.addItem(part[k]);
        });
        this.columns = columns;
      }
      return this.columns;
    }
  }
  let joined = new Map();
  let joining = new Map();
  // Members whose value is a Joined, set as plain values or as values read on demand once the
  // whole text is parsed (the parser sets each member after its reviver returns).
  let deferred = [];

  // Joined by concat, which copies each run whole; in batches, as a call takes only so many
  // arguments.
  function concat(parts) {
    let whole = [];
    for (let i = 0; i < parts.length; i += 4096)
      whole = whole.concat.apply(whole, parts.slice(i, i + 4096));
    return whole;
  }

  // The parser calls this for every value of every event: the page's hottest code, kept small.
  function revive(key, value) {
    return Array.isArray(value) && marked(value) ? revivePieces(this, key, value) : value;
  }

  function marked(array) {
    for (let i = 0; i < array.length; i++) {
      const item = array[i];
      if (typeof item === "string" && item.startsWith(PIECE)) return true;
    }
    return false;
  }

  // The value of an array that holds pieces, as a member `key` of `holder`.
  function revivePieces(holder, key, value) {
    // An array that is one run of pieces alone, by their ids.
    if (value.length === 1) {
      const named = value[0].slice(PIECE.length);
      let run = joining.get(named) || reusable(joined.get(named));
      if (!run) {
        const ids = named.split(",").map(Number);
        const runs = ids.map((id) => pieces.get(id));
        if (!runs.includes(undefined)) run = new Joined(ids, runs);
      }
      if (run) {
        joining.set(named, run);
        deferred.push([holder, key, run]);
        return run;
      }
    }
    const parts = [];
    for (const item of value) {
      if (typeof item !== "string" || !item.startsWith(PIECE)) {
        parts.push([item instanceof Joined ? item.get() : item]);
        continue;
      }
      for (const id of item.slice(PIECE.length).split(",")) {
        const run = pieces.get(Number(id));
        parts.push(run === undefined ? [PIECE + id] : parsed(Number(id), run));
      }
    }
    return concat(parts);
  }

  // An array of the last event is given again only while it is read at every event, or not
  // read at all.
  function reusable(run) {
    return run !== undefined && (run.value === null || run.read === taken - 1) ? run : undefined;
  }

  // The getters of members read on demand, to the run each reads.
  const deferredRuns = new WeakMap();

  // A member read on demand turns into a plain one at its first read or write, so that what a
  // handler sees is what the whole text would have parsed to. One whose array is made already
  // is read on demand too: that a handler reads it is what keeps its items.
  function defer(holder, key, run) {
    if (Array.isArray(holder) || !Object.isExtensible(holder)) {
      holder[key] = run.get();
      return;
    }
    const settle = (value) => Object.defineProperty(holder, key, {
      value, writable: true, enumerable: true, configurable: true,
    });
    const get = function () {
      // A handler may have frozen the holder; the value stays read on demand then.
      try { settle(run.get()); } catch (error) {}
      return run.value;
    };
    deferredRuns.set(get, run);
    Object.defineProperty(holder, key, {
      get,
      set(value) { settle(value); },
      enumerable: true,
      configurable: true,
    });
  }

  // The samples `holder[key]` holds, as `Columns`; null when it holds no array. A member still
  // read on demand is read from its pieces and stays so, its items unmade.
  Object.defineProperty(window, "__vornatilSampleColumns", {
    value: function (holder, key) {
      const descriptor = Object.getOwnPropertyDescriptor(holder, key);
      const run = descriptor !== undefined && descriptor.get !== undefined
        ? deferredRuns.get(descriptor.get) : undefined;
      if (run !== undefined) return run.sampleColumns();
      const value = holder[key];
      return Array.isArray(value) ? columnsOf(value) : null;
    },
  });

  Object.defineProperty(window, "__vornatilDispatchText", {
    value: function (event, text) { dispatch(event, JSON.parse(text)); },
  });

  // The value of a text in pieces: the pieces it names are kept, those it brings are added, and
  // all others dropped, as the shell takes it.
  function take(text, added, kept) {
    const ids = Object.keys(added);
    // Most events keep every piece and bring none: the store stays as it is.
    if (ids.length !== 0 || !pieces.holdsJust(kept)) pieces = keptAndAdded(kept, added, ids);
    for (const [id, known] of items)
      if (known.read !== taken || pieces.get(id) !== known.run) items.delete(id);
    taken++;
    joining = new Map();
    deferred = [];
    let payload = JSON.parse(text, revive);
    if (payload instanceof Joined) payload = payload.get();
    for (const [holder, key, run] of deferred) defer(holder, key, run);
    deferred = [];
    joined = joining;
    return payload;
  }

  function keptAndAdded(kept, added, ids) {
    const pairs = [];
    for (const id of kept) if (pieces.has(id)) pairs.push([id, pieces.get(id)]);
    for (const id of ids) pairs.push([Number(id), stored(added[id])]);
    const next = new Pieces();
    next.setAll(pairs);
    return next;
  }

  // Many pieces come ahead of the text that names them, as the JSON text of {id: piece} in calls
  // of their own; they are held until that text keeps them.
  Object.defineProperty(window, "__vornatilStorePieces", {
    value: function (text) {
      const added = JSON.parse(text);
      pieces.setAll(Object.keys(added).map((id) => [Number(id), stored(added[id])]));
    },
  });

  Object.defineProperty(window, "__vornatilDispatchPieces", {
    value: function (event, text, added, kept) { dispatch(event, take(text, added, kept)); },
  });

  // Events that are plain JSON values (the focus changes).
  Object.defineProperty(window, "__vornatilDispatch", { value: dispatch });

  // Only the marked element itself drags: a press on a button or any other control inside a
  // marked bar must reach that control, and a drag started under it would swallow its click.
  let lastPress = 0;
  document.addEventListener("mousedown", function (event) {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element)) return;
    if (!target.hasAttribute("data-vornatil-drag-region")) return;
    const now = Date.now();
    if (event.detail >= 2 || now - lastPress < 300) {
      lastPress = 0;
      call("plugin:window|toggle_maximize").catch(function () {});
    } else {
      lastPress = now;
      call("plugin:window|start_dragging").catch(function () {});
    }
    event.preventDefault();
  }, true);

  Object.defineProperty(window, "vornatil", {
    value: Object.freeze({
      invoke: call,
      listen: subscribe,
      window: Object.freeze({
        hide: function () { return call("plugin:window|hide"); },
        onFocusChanged: function (handler) { return subscribe("vornatil://focus-changed", handler); },
      }),
    }),
  });
})();
