// A private CUPS scheduler for one test: its own folder, capture queues whose file is the printed
// job (PDFs pass through untouched), stopped by process id. Clients reach it through CUPS_SERVER.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { root, waitFor } from "./rig.mjs";

const capturePpd = path.join(root, "tests", "cups", "capture.ppd");

export class PrivateCups {
  static async start() {
    // Short path (the socket must fit in 108 bytes), o+x all the way: filters run as lp.
    const dir = fs.mkdtempSync("/tmp/kvcups-e2e.");
    fs.chmodSync(dir, 0o755);
    for (const d of ["spool/tmp", "cache", "state", "log", "ppd", "out"]) {
      fs.mkdirSync(path.join(dir, d), { recursive: true });
    }
    fs.chmodSync(path.join(dir, "out"), 0o755);
    fs.writeFileSync(path.join(dir, "cups-files.conf"), [
      `ServerRoot ${dir}`, `RequestRoot ${dir}/spool`, `TempDir ${dir}/spool/tmp`,
      `CacheDir ${dir}/cache`, `StateDir ${dir}/state`, `AccessLog ${dir}/log/access_log`,
      `ErrorLog ${dir}/log/error_log`, `PageLog ${dir}/log/page_log`, `Printcap ${dir}/printcap`,
      "ServerBin /usr/lib/cups", "DataDir /usr/share/cups", "User lp", "Group lp",
      "SystemGroup root", "FileDevice Yes", ""].join("\n"));
    fs.writeFileSync(path.join(dir, "cupsd.conf"), [
      `Listen ${dir}/cups.sock`, "Browsing No", "BrowseLocalProtocols none", "WebInterface No",
      "DefaultAuthType None", "LogLevel warn", "DefaultPolicy open", "<Policy open>",
      "  JobPrivateAccess all", "  JobPrivateValues none", "  SubscriptionPrivateAccess all",
      "  SubscriptionPrivateValues none", "  <Limit All>", "    Order allow,deny", "    Allow all",
      "  </Limit>", "</Policy>", ""].join("\n"));
    const env = { ...process.env, CUPS_SERVER: path.join(dir, "cups.sock") };
    const proc = spawn("cupsd", ["-f", "-c", path.join(dir, "cupsd.conf"), "-s",
      path.join(dir, "cups-files.conf")], { stdio: "ignore" });
    const exited = new Promise((resolve) => proc.on("exit", resolve));
    const cups = new PrivateCups(dir, env, proc, exited);
    try {
      await waitFor(() => cups.run("lpstat", ["-r"]).trim() === "scheduler is running",
        { timeout: 10000, what: "cupsd" });
    } catch (e) {
      await cups.stop();
      throw e;
    }
    return cups;
  }

  constructor(dir, env, proc, exited) {
    Object.assign(this, { dir, env, proc, exited });
    this.server = env.CUPS_SERVER;
  }

  run(cmd, args) {
    try {
      return execFileSync(cmd, args, { env: this.env, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
    } catch (e) {
      return e.stdout ?? "";
    }
  }

  // A queue that writes each job to out/NAME.bin.
  addCaptureQueue(name) {
    execFileSync("lpadmin", ["-p", name, "-E", "-v", `file://${this.dir}/out/${name}.bin`, "-P", capturePpd],
      { env: this.env, stdio: "ignore" });
    return path.join(this.dir, "out", `${name}.bin`);
  }

  reject(name) {
    execFileSync("cupsreject", [name], { env: this.env, stdio: "ignore" });
  }

  // Jobs CUPS took for `name`, finished ones included.
  jobs(name) {
    return this.run("lpstat", ["-W", "all", "-o", name]).split("\n").filter(Boolean);
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill("SIGTERM");
      await this.exited;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
