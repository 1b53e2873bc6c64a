import { describe, expect, it } from "vitest";
import { AnswerPieces, markdownBlocks, markdownPieces } from "./AiMarkdown";
import {
  composeMessage,
  EXPLAIN_COMMAND_PROMPT,
  EXPLAIN_SELECTION_PROMPT,
  estimateTokens,
  GENERATE_COMMAND_PROMPT,
  isDestructiveCommand,
} from "./aiPrompts";

describe("destructive commands", () => {
  it.each([
    ["rm -rf /var/www", true],
    ["rm -fr x", true],
    ["RM -Rf x", true],
    ["rm -v -rf x", true],
    ["rm -rfv x", true],
    ["rm -r -f x", false],
    ["rm --recursive --force x", false],
    ["ls -la", false],
    ["sudo dd if=/dev/zero of=/dev/sda bs=1M", true],
    ["git add .", false],
    ["mkfs.ext4 /dev/sdb1", true],
    ["mkswap /dev/sdb2", true],
    ["fdisk -l", true],
    ["shred -u secret", true],
    ["wipefs -a /dev/sdb", true],
    ["chmod -R 777 /", true],
    ["chmod -r x", true],
    ["chmod -Rv 777 /", false],
    ["chmod -v -R 777 /", false],
    ["chown -R me /srv", true],
    [": > /etc/passwd", true],
    ["echo hi > /dev/sda", true],
    ["echo hi > /dev/null", false],
    [":(){ :|:& };:", true],
    [":(){ :|:& };:".toUpperCase(), true],
    ["mv important.txt /dev/null", true],
    ["mv a b", false],
    ["address", false],
  ])("%j → %s", (text, destructive) => {
    expect(isDestructiveCommand(text)).toBe(destructive);
  });

  it("knows the fork bomb by its shape", () => {
    expect(isDestructiveCommand(":() { echo : | : }")).toBe(true);
    expect(isDestructiveCommand(":() { echo }")).toBe(false);
  });
});

describe("composing a message", () => {
  it.each([
    ["  hello  ", "hello", "hello"],
    ["#", "#", "#"],
    ["#   ", "#", "#"],
    ["explain:", "explain:", "explain:"],
    [
      "# list big files",
      "Generate command: list big files",
      GENERATE_COMMAND_PROMPT.replace("{command_description}", "list big files"),
    ],
    ["EXPLAIN:  ls -la ", "Explain: ls -la", EXPLAIN_COMMAND_PROMPT.replace("{command}", "ls -la")],
  ])("%j is shown as %j", (input, display, prompt) => {
    expect(composeMessage(input)).toEqual({ display, prompt });
  });

  it("sends nothing for blank input and puts $, & and backquotes in literally", () => {
    expect(composeMessage(" \n ")).toBeNull();
    const text = "echo $& $' $` `date` && x";
    expect(composeMessage(`# ${text}`)?.prompt.endsWith(`User wants to: ${text}`)).toBe(true);
    expect(composeMessage(`explain: ${text}`)?.prompt).toContain(`\n${text}\n`);
  });

  it("keeps the templates' shape: lines joined by line feeds, fences of three backquotes", () => {
    expect(GENERATE_COMMAND_PROMPT.split("\n")).toHaveLength(7);
    expect(EXPLAIN_COMMAND_PROMPT.split("\n").slice(-3)).toEqual(["```", "{command}", "```"]);
    // The selection travels as context; the prompt only points at it.
    expect(EXPLAIN_SELECTION_PROMPT.split("\n").slice(-4)).toEqual([
      "Terminal output:",
      "```",
      "(see the terminal context above)",
      "```",
    ]);
  });
});

describe("token estimate", () => {
  it.each([
    [[], 0],
    [["0123456789", "x".repeat(30)], 10],
    [["a"], 1],
    [["abcde"], 2],
    [["😀😀"], 1],
  ] as Array<[string[], number]>)("%j → %d", (contents, tokens) => {
    expect(estimateTokens(contents)).toBe(tokens);
  });
});

describe("answer blocks", () => {
  it.each([
    ["one\n\ntwo", ["one", "two"]],
    ["a\n\n\n\nb\n", ["a", "b"]],
    ["```sh\nx\n\ny\n```\n\nafter", ["```sh\nx\n\ny\n```", "after"]],
    ["````\n```\n\n````\nz", ["````\n```\n\n````\nz"]],
    ["~~~\nopen fence\n\nstill code", ["~~~\nopen fence\n\nstill code"]],
    ["- item\n\n    more of it\n\nnext", ["- item\n\n    more of it", "next"]],
    ["| a | b |\n|---|---|\n| 1 | 2 |", ["| a | b |\n|---|---|\n| 1 | 2 |"]],
    // White space of any kind makes a blank line; a blank line before a tab stays inside.
    ["a\n \u00a0\u3000\r\nb\n\u00a0c\n\n", ["a", "b\n\u00a0c"]],
    ["a\r\n\r\nb", ["a\r", "b"]],
    ["a\n\n\tcode\n\nb", ["a\n\n\tcode", "b"]],
    // Fences: indented up to three spaces, closed by the same mark with white space after it.
    ["  ```\n\n  ```  \n\nb", ["  ```\n\n  ```  ", "b"]],
    ["    ```\n\nb", ["    ```", "b"]],
    ["~~~\n```\n\n~~~\n\nb", ["~~~\n```\n\n~~~", "b"]],
    ["\n\n", []],
  ])("%j", (text, blocks) => {
    expect(markdownBlocks(text)).toEqual(blocks);
  });
});

describe("answer pieces", () => {
  it("joins blocks until a piece is long enough", () => {
    expect(markdownPieces(["aa", "bb", "cc"], 6)).toEqual(["aa\n\nbb", "cc"]);
    expect(markdownPieces([], 6)).toEqual([]);
  });

  it("keeps every piece but the last as the answer grows", () => {
    const section = (i: number) =>
      `## Step ${i}\n\nRun **this**:\n\n\`\`\`sh\nls ${i}\n\necho\n\`\`\`\n\n- a\n\n    more\n\n| k | v |\n|---|---|\n| ${i} | x |\n\n`;
    const text = Array.from({ length: 40 }, (_, i) => section(i)).join("");
    const whole = markdownPieces(markdownBlocks(text), 300);
    expect(whole.length).toBeGreaterThan(5);
    for (let end = 1; end <= text.length; end += 7) {
      const closed = markdownPieces(markdownBlocks(text.slice(0, end)), 300).slice(0, -1);
      expect(closed).toEqual(whole.slice(0, closed.length));
    }
  });

  it.each([1, 7, 64, 1000])("cuts a growing answer as the whole text, fed %i characters at a time", (step) => {
    const section = (i: number) =>
      `## Step ${i}\n\n\n\`\`\`sh\nls ${i}\n\necho\n\`\`\`\n\n- a\n\n    more\n\n| k | v |\n|---|---|\n| ${i} | x |\n\n`;
    const text = Array.from({ length: 30 }, (_, i) => section(i)).join("");
    const cutter = new AnswerPieces(300);
    for (let end = step; end < text.length + step; end += step) {
      const part = text.slice(0, end);
      expect(cutter.update(part)).toEqual(markdownPieces(markdownBlocks(part), 300));
    }
    // A text that does not go on from the last one is cut from its start.
    expect(cutter.update("other\n\ntext")).toEqual(["other\n\ntext"]);
  });
});
