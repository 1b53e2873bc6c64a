// Walks the page's source for holders of work a close would lose that do not tell the window:
// a dirty or unsaved state not handed to the close question's helper, a loop of transfers
// whose files still waiting are not held, a transfer command that does not hold its transfer.
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SRC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
// The helper itself: what it declares is the registration, not a holder.
const HELPERS = new Set(["lib/closeQuestion.ts", "hooks/useUnsavedChanges.ts"]);
const REGISTER = new Set(["holdStake", "atStakeWhile", "useUnsavedChanges"]);
const TRANSFERS = new Set(["sftp_upload", "sftp_download"]);
const UNSAVED = /dirty|unsaved/i;

function sources(): Array<{ file: string; source: ts.SourceFile }> {
  return readdirSync(SRC, { recursive: true, encoding: "utf8" })
    .filter((f) => /\.tsx?$/.test(f) && !/\.test\.tsx?$/.test(f) && !f.startsWith(`test${path.sep}`))
    .map((f) => f.split(path.sep).join("/"))
    .filter((f) => !HELPERS.has(f))
    .map((file) => {
      const text = readFileSync(path.join(SRC, file), "utf8");
      const kind = file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
      return { file, source: ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, kind) };
    });
}

/** The node and everything under it. */
function descendants(node: ts.Node): ts.Node[] {
  const out: ts.Node[] = [];
  const visit = (n: ts.Node) => {
    out.push(n);
    n.forEachChild(visit);
  };
  visit(node);
  return out;
}

const calleeName = (call: ts.CallExpression): string | undefined => {
  const callee = call.expression;
  if (ts.isIdentifier(callee)) return callee.text;
  if (ts.isPropertyAccessExpression(callee)) return callee.name.text;
  return undefined;
};
const callsOf = (node: ts.Node, names: Set<string>) =>
  descendants(node).filter((n): n is ts.CallExpression => ts.isCallExpression(n) && names.has(calleeName(n) ?? ""));
const namesIn = (node: ts.Node) =>
  new Set(descendants(node).flatMap((n) => (ts.isIdentifier(n) || ts.isPrivateIdentifier(n) ? [n.text] : [])));

/** Declared names that say work is unsaved: React states, variables, fields of classes and of state types. */
function unsavedStates(source: ts.SourceFile): string[] {
  return descendants(source).flatMap((n) => {
    const declares =
      ts.isBindingElement(n) || ts.isVariableDeclaration(n) || ts.isPropertyDeclaration(n) || ts.isPropertySignature(n);
    if (!declares || !ts.isIdentifier(n.name)) return [];
    // A state's setter is not a holder of its own.
    const name = n.name.text;
    return UNSAVED.test(name) && !/^set[A-Z]/.test(name) ? [name] : [];
  });
}

const isLoop = (n: ts.Node) =>
  ts.isForStatement(n) ||
  ts.isForOfStatement(n) ||
  ts.isForInStatement(n) ||
  ts.isWhileStatement(n) ||
  ts.isDoStatement(n);

function enclosingFunction(n: ts.Node): ts.Node {
  let at = n.parent;
  while (at && !ts.isFunctionLike(at)) at = at.parent;
  return at ?? n.getSourceFile();
}

interface Walk {
  holders: string[];
  faults: string[];
}

function walk(): Walk {
  const holders: string[] = [];
  const faults: string[] = [];
  for (const { file, source } of sources()) {
    const registrations = callsOf(source, REGISTER);
    for (const state of new Set(unsavedStates(source))) {
      holders.push(`${file}: ${state}`);
      const told = registrations.some((call) => call.arguments.some((arg) => namesIn(arg).has(state)));
      if (!told) faults.push(`${file}: "${state}" is never handed to the close question`);
    }
    for (const loop of descendants(source).filter(isLoop)) {
      if (callsOf(loop, TRANSFERS).length === 0) continue;
      const fn = enclosingFunction(loop);
      holders.push(`${file}: a queue of transfers`);
      if (callsOf(fn, new Set(["holdStake"])).length === 0)
        faults.push(`${file}: the transfers waiting in a loop are not held at stake`);
    }
    for (const decl of descendants(source).filter(ts.isVariableDeclaration)) {
      if (!ts.isIdentifier(decl.name) || !TRANSFERS.has(decl.name.text) || !decl.initializer) continue;
      holders.push(`${file}: ${decl.name.text}`);
      if (callsOf(decl.initializer, REGISTER).length === 0)
        faults.push(`${file}: ${decl.name.text} does not hold its transfer at stake`);
    }
  }
  return { holders, faults };
}

describe("holders of work a close would lose", () => {
  const { holders, faults } = walk();

  it("finds the known holders, so the walk itself is sound", () => {
    expect(holders).toEqual(
      expect.arrayContaining([
        "components/files/FileEditorDialog.tsx: dirty",
        "components/cron/CrontabPanel.tsx: dirty",
        "components/files/filesTransfers.ts: a queue of transfers",
        "components/files/sftpCommands.ts: sftp_upload",
        "components/files/sftpCommands.ts: sftp_download",
      ]),
    );
  });

  it("registers every one with the close question", () => {
    expect(faults).toEqual([]);
  });
});
