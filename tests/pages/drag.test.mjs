import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, hidden, pageSuite, settle } from "./harness.mjs";
import { NOW, codex, snapshot, usage, view, window_ } from "./fixtures.mjs";

const { show, done } = pageSuite({ now: NOW });

const DRAG = "plugin:window|start_dragging";
const MAXIMISE = "plugin:window|toggle_maximize";

// One left press and release at the centre of the element, the clock a second on from the last,
// so that no two presses of a test read as a double press.
let clock = NOW;
async function press(page, selector) {
  clock += 1;
  await page.clock.setFixedTime(new Date(clock * 1000));
  const box = await page.locator(selector).first().boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await settle(page);
}

const count = async (page, command) => (await calls(page, command)).length;

test("in the popup's header only the bar drags; each button keeps its click", async () => {
  const page = await show({ state: snapshot({ providers: [codex([window_("w", "Codex", 10)])] }) });
  await press(page, "#title");
  await press(page, ".header-actions");
  assert.equal(await count(page, DRAG), 2);

  const buttons = [
    ["#refresh", async () => assert.equal(await count(page, "refresh"), 1)],
    ["#services svg path", async () => {
      assert.equal(await hidden(page, "#service-list"), false);
      assert.equal(await count(page, "list_services"), 1);
    }],
    ["#settings", async () => assert.equal(await hidden(page, "#overview"), false)],
    ["#settings", async () => assert.equal(await hidden(page, "#preferences"), false)],
    ["#close", async () => assert.equal(await count(page, "plugin:window|hide"), 1)],
  ];
  for (const [selector, effect] of buttons) {
    await press(page, selector);
    await effect();
  }
  assert.equal(await count(page, DRAG), 2, "a button press started a drag");

  // A double press on the bar toggles maximising; on a button it does not.
  await page.dblclick("#settings");
  await settle(page);
  assert.equal(await count(page, MAXIMISE), 0);
  await page.dblclick("#title");
  await settle(page);
  assert.equal(await count(page, MAXIMISE), 1);
  await done(page);
});

test("the mini panel drags by its grip, its icon and the icon's dots, not by a figure", async () => {
  const page = await show({
    file: "mini.html",
    viewport: { width: 400, height: 48 },
    state: snapshot({ providers: [view("Cursor", { usage: usage("Cursor", [window_("c", "C", 5)]) })] }),
  });
  for (const selector of [".mini-drag", ".mini-drag svg", ".mini-drag circle"]) {
    const before = await count(page, DRAG);
    await press(page, selector);
    assert.equal(await count(page, DRAG), before + 1, selector);
  }
  await press(page, ".mini-provider strong");
  assert.equal(await count(page, DRAG), 3);
  assert.deepEqual(await calls(page, "show_provider"),
    [{ command: "show_provider", args: { provider: "Cursor" } }]);
  await done(page);
});
