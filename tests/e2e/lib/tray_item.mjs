// The tray of the private desktop (tests/e2e/desktop.sh): its status notifier watcher, the one a
// panel runs, writes each registration ("<sender> <service>") to $KV_RUN_DIR/tray.log. A second
// watcher started by a test would only queue for the bus name and never hear of the item, so a
// test marks the desktop's log before it starts the application and reads the item that
// registered after the mark.
import fs from "node:fs";
import path from "node:path";
import { waitFor } from "./rig.mjs";

export function trayRegistrations() {
  const log = process.env.KV_RUN_DIR ? path.join(process.env.KV_RUN_DIR, "tray.log") : "";
  if (!log) throw new Error("no private desktop (run through a suite's run.sh)");
  const lines = () =>
    (fs.existsSync(log) ? fs.readFileSync(log, "utf8").split("\n").filter(Boolean) : []);
  const mark = lines().length;
  return {
    // The item's bus address, as sni_probe.py takes it.
    item: () => waitFor(() => {
      const fresh = lines().slice(mark);
      return fresh.length ? fresh.at(-1).split(" ")[1] : null;
    }, { timeout: 30000, what: "the tray item to register with the desktop's watcher" }),
  };
}
