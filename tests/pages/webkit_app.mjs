// The real application's view for page tests in WebKitGTK: started once per test file and left on
// its login screen, where the top page makes no calls of its own, so a page under test runs
// inside it in a same-origin frame with a scripted bridge.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before } from "node:test";
import { Driven, binary, localOrigin, makeHome } from "../e2e/lib/rig.mjs";

// Registers the file's before and after hooks; `driven` is set once the view is there.
export function appView() {
  const view = { driven: null, home: null };
  before(async () => {
    assert.ok(fs.existsSync(binary), `${binary} is missing: run scripts/build.sh test first`);
    view.home = makeHome();
    view.driven = await Driven.start(view.home);
    await view.driven.navigate(`${localOrigin}/index.html#login`);
    await view.driven.waitForPage(`${localOrigin}/index.html#login`);
  });
  after(async () => {
    await view.driven?.stop();
    view.home?.remove();
  });
  return view;
}
