// The JavaScript heap of a page that the application shows, by kind of object: a heap snapshot
// taken through WebKit's inspector, after a collection. Start the application with
// WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT in its environment (never in a user's: any local
// program could then inspect the page), then
//
//   node bench/page_heap_census.mjs [PORT] [TARGET]
//
// PORT defaults to 9333 and TARGET, the page's number in the inspector's list, to 1. Prints the
// cells' total and the thirty kinds that take the most, with their counts, then the strings by
// size.
// Needs tests/pages' packages (npm ci there): the WebSocket client is the one playwright-core
// bundles, as this version of node has none of its own.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(path.join(root, "tests/pages/package.json"));
const { ws: WebSocket } = require("playwright-core/lib/utilsBundle");

const port = process.argv[2] || "9333";
const page = process.argv[3] || "1";
const socket = new WebSocket(`ws://127.0.0.1:${port}/socket/1/${page}/WebPage`);
let next = 0;
let target = null;
const pending = new Map();

// The page's own messages go through its target.
function send(method, params = {}) {
  const id = ++next;
  return new Promise((resolve) => {
    pending.set(id, resolve);
    socket.send(JSON.stringify({ id, method: "Target.sendMessageToTarget",
      params: { targetId: target, message: JSON.stringify({ id, method, params }) } }));
  });
}

async function census() {
  await send("Heap.enable");
  await send("Heap.gc");
  const reply = await send("Heap.snapshot");
  const snapshot = JSON.parse(reply.result.snapshotData);
  // Each node: id, size, index of its class name, flags.
  const nodes = snapshot.nodes;
  const kinds = new Map();
  let total = 0;
  for (let i = 0; i < nodes.length; i += 4) {
    const name = snapshot.nodeClassNames[nodes[i + 2]];
    const kind = kinds.get(name) || { count: 0, bytes: 0 };
    kind.count++;
    kind.bytes += nodes[i + 1];
    total += nodes[i + 1];
    kinds.set(name, kind);
  }
  console.log(`${(total / 1048576).toFixed(2)} MiB in ${nodes.length / 4} cells`);
  console.log("     bytes    count  kind");
  [...kinds].sort((a, b) => b[1].bytes - a[1].bytes).slice(0, 30).forEach(([name, kind]) =>
    console.log(String(kind.bytes).padStart(10) + String(kind.count).padStart(9) + "  " + name));
  // The kept pieces are strings too: their sizes set them apart from the page's own.
  const sizes = new Map();
  for (let i = 0; i < nodes.length; i += 4) {
    if (snapshot.nodeClassNames[nodes[i + 2]] !== "string") continue;
    const bound = 2 ** Math.ceil(Math.log2(Math.max(1, nodes[i + 1])));
    const size = sizes.get(bound) || { count: 0, bytes: 0 };
    size.count++;
    size.bytes += nodes[i + 1];
    sizes.set(bound, size);
  }
  console.log("strings by size: up to BYTES, count, bytes");
  [...sizes].sort((a, b) => a[0] - b[0]).forEach(([bound, size]) =>
    console.log(String(bound).padStart(10) + String(size.count).padStart(9) +
      String(size.bytes).padStart(10)));
}

socket.on("message", (data) => {
  const message = JSON.parse(String(data));
  if (message.method === "Target.targetCreated" && target === null) {
    target = message.params.targetInfo.targetId;
    census().then(() => process.exit(0), (error) => {
      console.error(String(error));
      process.exit(1);
    });
  } else if (message.method === "Target.dispatchMessageFromTarget") {
    const inner = JSON.parse(message.params.message);
    const resolve = pending.get(inner.id);
    if (resolve) {
      pending.delete(inner.id);
      resolve(inner);
    }
  }
});
socket.on("error", (error) => {
  console.error(`no inspector on port ${port}: ${error.message}`);
  process.exit(1);
});
setTimeout(() => {
  console.error("no snapshot within a minute");
  process.exit(1);
}, 60000);
