// A client of keldarion-driver on a copy of the window program's data folder (run through
// bench/in_window.sh, which sets KELDARION_DRIVER): one JSON line per call, answered by id.
// A copy, since the running window holds its own folder and a second process is refused.
import { spawn } from "node:child_process";
import { cpSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";

export function startDriver(app) {
  const home = mkdtempSync(path.join(os.tmpdir(), "keldarion-bench-driver-"));
  cpSync(path.join(app.home, ".keldarion"), path.join(home, ".keldarion"), {
    recursive: true,
    filter: (src) => !["keldarion.lock", "window.sock"].includes(path.basename(src)),
  });
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(app.home, ".local/share"),
    XDG_CONFIG_HOME: path.join(app.home, ".config") };
  const child = spawn(process.env.KELDARION_DRIVER, [], { env, stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map();
  readline.createInterface({ input: child.stdout }).on("line", (text) => {
    const msg = JSON.parse(text);
    waiting.get(msg.id)?.(msg);
    waiting.delete(msg.id);
  });
  let next = 1;
  const call = (cmd, args) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
  });
  const must = async (cmd, args) => {
    const r = await call(cmd, args);
    if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
    return r.value;
  };
  return {
    call,
    must,
    async stop() {
      child.stdin.end();
      await sleep(300);
      child.kill("SIGKILL");
      rmSync(home, { recursive: true, force: true });
    },
  };
}
