// Serves the real page files under the real content-security policy and opens them in headless
// Chromium with the shell's real bridge script over a stand-in channel that answers from fixtures
// and records calls.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { after, before } from "node:test";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const pagesDir = path.resolve(here, "../../desktop/pages");

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
};

function digest(file) {
  const bytes = readFileSync(path.join(pagesDir, file));
  return "'sha256-" + createHash("sha256").update(bytes).digest("base64") + "'";
}

// The policy of the shell with the digests of the two page scripts after 'self'.
export function policy() {
  return "default-src 'self'; script-src 'self' " + digest("app.js") + " " + digest("mini.js") +
    "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'none'";
}

export function startServer() {
  const server = createServer((request, response) => {
    const name = new URL(request.url, "http://localhost").pathname.replace(/^\/+/, "") ||
      "index.html";
    const extension = path.extname(name);
    if (name.includes("/") || !types[extension]) {
      response.writeHead(404).end();
      return;
    }
    let bytes;
    try {
      bytes = readFileSync(path.join(pagesDir, name));
    } catch {
      response.writeHead(404).end();
      return;
    }
    const headers = { "Content-Type": types[extension], "Cache-Control": "no-store" };
    if (extension === ".html") headers["Content-Security-Policy"] = policy();
    response.writeHead(200, headers).end(bytes);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      resolve({ origin: "http://127.0.0.1:" + server.address().port, close: () => server.close() });
    });
  });
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--font-render-hinting=none"],
  });
}

export const bridgeScript = readFileSync(path.resolve(here, "../../desktop/shell/bridge.js"), "utf8");

// Runs in the page before the shell's bridge script: a stand-in for the shell's end of the script
// message channel that answers from fixtures and records every message.
function standInChannel(config) {
  if (!config.bridge) return;
  const bridge = {
    calls: [],
    state: config.state,
    replies: config.replies || {},
    held: [],
    emit(event, payload) {
      window.__vornatilDispatch(event, JSON.parse(JSON.stringify(payload)));
    },
  };
  Object.defineProperty(window, "__bridge", { value: bridge });
  const clone = (value) => value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  const ok = (value) => ({ ok: true, value: value === undefined ? null : clone(value) });
  // The shell answers every message with an envelope; a failed command is not a failed message.
  function answer(command) {
    let reply = bridge.replies[command];
    if (Array.isArray(reply)) reply = reply.length > 1 ? reply.shift() : reply[0];
    if (!reply) return Promise.resolve(ok(command === "get_state" ? bridge.state : null));
    if (reply.hold) {
      return new Promise((resolve, reject) => bridge.held.push({
        resolve: (value) => resolve(ok(value)),
        reject: (error) => resolve({ ok: false, error }),
      }));
    }
    if ("error" in reply) return Promise.resolve({ ok: false, error: reply.error });
    // An envelope as the shell writes it, such as a state in pieces.
    if ("envelope" in reply) return Promise.resolve(clone(reply.envelope));
    return Promise.resolve(ok(reply.value));
  }
  window.webkit = {
    messageHandlers: {
      vornatil: {
        postMessage(message) {
          bridge.calls.push({ command: message.command, args: clone(message.args) });
          return answer(message.command);
        },
      },
    },
  };
}

// Opens one page in a fresh context; the returned page carries `problems`: page errors and
// console errors (a policy violation shows up there).
export async function open(browser, origin, options = {}) {
  const context = await browser.newContext({
    locale: "ru-RU",
    timezoneId: "Europe/Moscow",
    viewport: options.viewport || { width: 448, height: 660 },
    colorScheme: options.colorScheme || "light",
    reducedMotion: options.reducedMotion || "no-preference",
  });
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (error) => page.problems.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") page.problems.push(message.text());
  });
  await page.clock.setFixedTime(new Date(options.now * 1000));
  if (options.bridge !== false) {
    await page.addInitScript(standInChannel, {
      bridge: true,
      state: options.state,
      replies: options.replies,
    });
    await page.addInitScript({ content: bridgeScript });
  }
  await page.goto(origin + "/" + (options.file || "index.html"));
  await page.waitForLoadState("load");
  return page;
}

// One server and one browser serve all the tests of a file. `show` opens a page with the
// file's defaults under the call's options and lets its first answers arrive; `done` fails the
// test on any problem the page reported and closes it.
export function pageSuite(defaults = {}) {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    server?.close();
  });
  return {
    async show(options = {}) {
      const page = await open(browser, server.origin, { ...defaults, ...options });
      await settle(page);
      return page;
    },
    async done(page) {
      assert.deepEqual(page.problems, []);
      await page.context().close();
    },
  };
}

export async function calls(page, command) {
  const all = await page.evaluate(() => window.__bridge.calls);
  return command ? all.filter((call) => call.command === command) : all;
}

// Lets every pending promise job and timer of the page run.
export async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

export async function text(page, selector) {
  return page.locator(selector).evaluate((node) => node.textContent);
}

export async function hidden(page, selector) {
  return page.locator(selector).evaluate((node) => node.closest("[hidden]") !== null ||
    getComputedStyle(node).display === "none");
}

// The chart's drawing as plain records, in document order.
export function drawing(page) {
  return page.locator("#chart").evaluate((svg) => [...svg.children].map((node) => {
    const record = { tag: node.tagName };
    for (const { name, value } of node.attributes) record[name] = value;
    if (node.tagName === "text") record.text = node.textContent;
    const title = node.querySelector("title");
    if (title) record.title = title.textContent;
    return record;
  }));
}

// Two drawings as `drawing` gives them have the same nodes, texts, titles and path commands in
// the same order, and each coordinate lies within `tolerance` units of the other's.
export function assertSameDrawing(actual, expected, tolerance, message) {
  const split = (records) => {
    const numbers = [];
    const shapes = records.map((record) => {
      const shape = {};
      for (const [name, value] of Object.entries(record)) {
        shape[name] = ["tag", "class", "text", "title"].includes(name) ? value
          : value.replace(/-?\d+(?:\.\d+)?/g, (number) => {
            numbers.push([shape.tag + "." + (record.class ?? "") + " " + name, Number(number)]);
            return "#";
          });
      }
      return shape;
    });
    return { shapes, numbers };
  };
  const [a, b] = [split(actual), split(expected)];
  assert.deepEqual(a.shapes, b.shapes, message);
  a.numbers.forEach(([where, value], i) => assert.ok(Math.abs(value - b.numbers[i][1]) <= tolerance,
    message + ": " + where + " is " + value + " against " + b.numbers[i][1]));
}
