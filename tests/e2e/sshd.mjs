// A real OpenSSH server on 127.0.0.1 for end-to-end tests: its own host key, configuration
// and free port, and the test user "kdtest" with a password (created when missing; needs root).
//
//   const sshd = await startSshd(t);   // stopped when the test ends
//   sshd.port, sshd.user, sshd.password, sshd.fingerprint ("SHA256:..."), sshd.log()
//   startSshd(t, { config: ["SetEnv PATH=..."] })   // extra sshd_config lines

import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { freePort, waitFor } from "./harness.mjs";

const SSHD = "/usr/sbin/sshd";
export const SSH_USER = "kdtest";
export const SSH_PASSWORD = "kd-test-Pa55";

/** Why the server cannot run here, or "" when it can. */
// In CI (CI=true) nothing is skipped: the test runs, and starting the server fails it with why.
export function sshdUnavailable() {
  if (process.env.CI && process.env.CI !== "false" && process.env.CI !== "0") return "";
  if (process.getuid?.() !== 0) return "the sshd fixture needs root";
  if (!existsSync(SSHD)) return "sshd is not installed";
  return "";
}

function must(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: "utf8", ...opts });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")} failed: ${r.stderr || r.stdout}`);
  return r.stdout;
}

// The user is shared by every server of the machine; the lock keeps parallel creators apart.
function ensureUser() {
  const script = `id ${SSH_USER} >/dev/null 2>&1 || useradd -m -s /bin/bash ${SSH_USER}; ` +
    `echo ${SSH_USER}:${SSH_PASSWORD} | chpasswd`;
  must("flock", ["/tmp/kdtest-sshd-user.lock", "sh", "-c", script]);
}

function portOpen(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: "127.0.0.1", port }, () => {
      sock.destroy();
      resolve(true);
    });
    sock.on("error", () => resolve(false));
  });
}

export async function startSshd(t, { config = [] } = {}) {
  const why = sshdUnavailable();
  if (why) throw new Error(why);
  const dir = mkdtempSync(path.join(os.tmpdir(), "kd-e2e-sshd-"));
  chmodSync(dir, 0o755);
  mkdirSync("/run/sshd", { recursive: true });
  ensureUser();
  must("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "kdtest", "-f", path.join(dir, "host_key")]);
  const fingerprint = must("ssh-keygen", ["-l", "-E", "sha256", "-f", path.join(dir, "host_key.pub")]).split(/\s+/)[1];
  const logFile = path.join(dir, "sshd.log");

  let child = null;
  let port = 0;
  for (let attempt = 0; attempt < 5 && !child; attempt++) {
    port = await freePort();
    writeFileSync(path.join(dir, "sshd_config"), [
      `Port ${port}`,
      "ListenAddress 127.0.0.1",
      `HostKey ${dir}/host_key`,
      `PidFile ${dir}/sshd.pid`,
      `AuthorizedKeysFile ${dir}/authorized_keys`,
      "PasswordAuthentication yes",
      "KbdInteractiveAuthentication no",
      "PubkeyAuthentication yes",
      "UsePAM no",
      "StrictModes no",
      "PermitRootLogin no",
      `AllowUsers ${SSH_USER}`,
      "PrintMotd no",
      "PrintLastLog no",
      "MaxStartups 100",
      "MaxSessions 100",
      "Subsystem sftp internal-sftp",
      "LogLevel VERBOSE",
      ...config,
      "",
    ].join("\n"));
    const proc = spawn(SSHD, ["-D", "-f", path.join(dir, "sshd_config"), "-E", logFile], { stdio: "ignore" });
    let exited = false;
    proc.on("exit", () => (exited = true));
    const end = Date.now() + 10000;
    while (Date.now() < end && !exited) {
      if (await portOpen(port)) {
        child = proc;
        break;
      }
      await sleep(20);
    }
    if (!child && !exited) proc.kill("SIGKILL");
  }
  const log = () => (existsSync(logFile) ? readFileSync(logFile, "utf8") : "");
  if (!child) {
    const text = log();
    rmSync(dir, { recursive: true, force: true });
    throw new Error(`sshd did not start: ${text}`);
  }
  const server = {
    host: "127.0.0.1",
    port,
    user: SSH_USER,
    password: SSH_PASSWORD,
    fingerprint,
    dir,
    log,
    waitLog: (needle, timeoutMs = 10000) => waitFor(() => log().includes(needle), { timeoutMs, what: `sshd log "${needle}"` }),
    // Stops (SIGSTOP) or resumes (SIGCONT) the listener: connections already made go on.
    signal(name) {
      child.kill(name);
    },
    stop() {
      child.kill("SIGCONT");
      child.kill("SIGTERM");
      rmSync(dir, { recursive: true, force: true });
    },
  };
  if (t) t.after(() => server.stop());
  return server;
}
