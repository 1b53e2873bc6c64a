/// <reference types="node" />
import { describe, expect, it } from "vitest";
import { execFileSync } from "node:child_process";
import { Terminal } from "@xterm/xterm";
import { cdCommand, parseOsc7, shellIntegrationLineCount, shellIntegrationText, terminalContext } from "./terminalText";

describe("shell integration", () => {
  it.each([
    [80, 24, 6],
    [20, 24, 18],
    [200, 24, 3],
    [80, 2, 1],
    [500, 2, 1],
    [5, 24, 18], // narrower than 20 counts as 20
    [80, 3, 2], // capped by the rows above the prompt
  ])("%i x %i takes %i lines", (cols, rows, n) => {
    expect(shellIntegrationLineCount(cols, rows)).toBe(n);
  });

  it("is one line that bash runs and that reports the directory with OSC 7", () => {
    const text = shellIntegrationText(6);
    expect(
      text.startsWith(' __kd=\'printf "\\033]7;file://%s%s\\007" "$HOSTNAME" "$PWD"\'; if [ -n "$BASH_VERSION" ]'),
    ).toBe(true);
    expect(text.endsWith("2>/dev/null ;; esac\r")).toBe(true);
    expect(text.slice(0, -1)).not.toMatch(/[\r\n]/);
    // Run it in a real bash: PROMPT_COMMAND must print ESC ] 7 ; file://host/dir BEL.
    const out = execFileSync(
      "bash",
      [
        "--norc",
        "-c",
        `cd /tmp; HOSTNAME=box; ${text.slice(1, -1)}; eval "$PROMPT_COMMAND"; echo; echo "[\${__kd-unset}]"`,
      ],
      {
        encoding: "utf8",
      },
    );
    expect(out).toContain("\x1b[6F\x1b[J");
    expect(out).toContain("\x1b]7;file://box/tmp\x07");
    expect(out).toContain("[unset]");
  });
});

describe("OSC 7", () => {
  it.each([
    ["file://host/home/me", "/home/me"],
    ["file:///srv/a%20b", "/srv/a b"],
    ["file://h/x%27y", "/x'y"],
    ["http://host/x", null],
    ["file://host", null],
    ["file:host/x", null],
    ["file://h/bad%zz", null],
  ])("%s gives %s", (payload, path) => {
    expect(parseOsc7(payload)).toBe(path);
  });
});

describe("cd for the SFTP panel", () => {
  it("keeps every directory one argument, quotes included", () => {
    for (const dir of ["/srv/it's", "/a b/$(rm -rf ~)", "/'; echo x; '"]) {
      const cmd = cdCommand(dir);
      expect(cmd.endsWith("\r")).toBe(true);
      const out = execFileSync("bash", ["--norc", "-c", `set -- ${cmd.slice(3, -1)}; printf '%s|%s' "$#" "$1"`], {
        encoding: "utf8",
      });
      expect(out).toBe(`1|${dir}`);
    }
  });
});

describe("terminal context", () => {
  // A real terminal's buffer, so the wrap flags are the ones the screen sets.
  async function screen(cols: number, rows: number, text: string) {
    const term = new Terminal({ cols, rows, scrollback: 1000, allowProposedApi: true });
    await new Promise<void>((resolve) => term.write(text, resolve));
    return term;
  }

  it("joins the rows a long line wrapped into, blanks at the wrap kept", async () => {
    const command = "psql postgres://billing:Tr0ub4dor3xyz@db.internal:5432/db -c 'select 1'";
    // The blank before "-c" lands on the last column of a row.
    const term = await screen(20, 6, `ok   \r\n$ ${command}\r\nnext\r\n$ `);
    expect(term.buffer.active.getLine(2)?.isWrapped).toBe(true);
    expect(terminalContext(term.buffer.active)).toBe(`ok\n$ ${command}\nnext\n$`);
    term.dispose();
  });

  it("counts the budget in lines and takes the cursor's line whole", async () => {
    const lines = Array.from({ length: 60 }, (_, i) => `line ${i} ${"x".repeat(30)}`);
    // The cursor stands on the first row of a wrapped line; its rest is below.
    const term = await screen(10, 5, `${lines.join("\r\n")}\x1b[3A`);
    const context = terminalContext(term.buffer.active).split("\n");
    expect(context).toEqual(lines.slice(9));
    term.dispose();
  });

  it("leaves out older lines whole rather than passing the byte budget", async () => {
    const long = "y".repeat(60_000);
    const term = await screen(200, 5, `${long}\r\n${long}\r\n$ `);
    expect(terminalContext(term.buffer.active)).toBe(`${long}\n$`);
    term.dispose();
  });
});
