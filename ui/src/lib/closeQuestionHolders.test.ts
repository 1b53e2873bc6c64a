// Walks the page's source for holders of work a close would lose that do not tell the window:
// a dirty or unsaved state not handed to the close question's helper, a field of a dialog or a
// panel whose typed text no close asks about, a loop of transfers whose files still waiting
// are not held, a transfer command that does not hold its transfer.
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SRC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
// The helper itself: what it declares is the registration, not a holder.
const HELPERS = new Set(["lib/closeQuestion.ts", "hooks/useUnsavedChanges.ts"]);
const REGISTER = new Set(["holdStake", "atStakeWhile", "useUnsavedChanges", "useTypedInput"]);
// Elements that hold what the user types, by the attribute that binds it to state.
const FIELDS = new Set(["input", "textarea", "select", "PasswordInput", "WholeNumberField", "NameField"]);
const BOUND = new Set(["value", "checked", "defaultValue"]);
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

/** The names of a file's React states (`const [x, setX] = useState(...)`), values and setters. */
function reactStates(source: ts.SourceFile): Map<string, string> {
  const states = new Map<string, string>();
  for (const n of descendants(source)) {
    if (!ts.isVariableDeclaration(n) || !ts.isArrayBindingPattern(n.name) || !n.initializer) continue;
    if (!ts.isCallExpression(n.initializer) || !/^use(State|Reducer)$/.test(calleeName(n.initializer) ?? "")) continue;
    const [value, setter] = n.name.elements;
    if (value && ts.isBindingElement(value) && ts.isIdentifier(value.name)) {
      const name = value.name.text;
      states.set(name, name);
      if (setter && ts.isBindingElement(setter) && ts.isIdentifier(setter.name)) states.set(setter.name.text, name);
    }
  }
  return states;
}

// Fields that hold no work a close would lose, and why.
const NOT_WORK: Record<string, string> = {
  "components/MasterPasswordScreen.tsx: *": "what is typed to get in: the lock screen has no close question",
  "components/cron/CrontabPanel.tsx: query": "a search: it only steers the view",
  "components/processes/ProcessPanel.tsx: filter": "a filter: it only steers the view",
  "components/processes/ProcessPanel.tsx: interval": "a refresh rate, in force as it is picked",
  "components/saved-commands/SavedCommandsPanel.tsx: search": "a search: it only steers the view",
  "components/saved-commands/SavedCommandsPanel.tsx: presetSearch": "a search: it only steers the view",
  "components/files/PathBar.tsx: pathText": "where to go: it only steers the view",
  "components/files/ReplaceDialog.tsx: all": "part of the answer to the question itself",
  "components/settings/WholeNumberField.tsx: text": "a setting, stored at each change",
};

/** The names a declared function or variable of the file stands for, one level down. */
function expand(source: ts.SourceFile, names: Set<string>): Set<string> {
  const out = new Set(names);
  for (const n of descendants(source)) {
    const declared =
      (ts.isVariableDeclaration(n) || ts.isFunctionDeclaration(n)) && n.name && ts.isIdentifier(n.name)
        ? n.name.text
        : null;
    if (declared && names.has(declared)) for (const id of namesIn(n)) out.add(id);
  }
  return out;
}

/**
 * The names that reach the close question: a registration's arguments, a dialog's `typedInput`,
 * and whatever the variables among them are made of.
 */
function toldNames(source: ts.SourceFile): Set<string> {
  let told = new Set<string>();
  for (const call of callsOf(source, REGISTER))
    for (const arg of call.arguments) namesIn(arg).forEach((id) => told.add(id));
  for (const n of descendants(source))
    if (ts.isJsxAttribute(n) && n.name.getText() === "typedInput" && n.initializer)
      namesIn(n.initializer).forEach((id) => told.add(id));
  for (let size = -1; size !== told.size;) {
    size = told.size;
    told = expand(source, told);
  }
  return told;
}

/**
 * Components that are fields for some of their properties: a field of theirs shows a property
 * (`p.text`, or `text` taken from the properties), so what is handed to that property is typed.
 */
function fieldComponents(all: Array<{ source: ts.SourceFile }>): Map<string, Set<string>> {
  const out = new Map<string, Set<string>>();
  for (const { source } of all) {
    for (const fn of descendants(source)) {
      if (!ts.isFunctionDeclaration(fn) || !fn.name || !/^[A-Z]/.test(fn.name.text)) continue;
      const param = fn.parameters[0];
      if (!param) continue;
      const own = ts.isIdentifier(param.name) ? param.name.text : null;
      const taken = ts.isObjectBindingPattern(param.name)
        ? new Set(param.name.elements.flatMap((e) => (ts.isIdentifier(e.name) ? [e.name.text] : [])))
        : new Set<string>();
      const props = new Set<string>();
      for (const n of descendants(fn)) {
        if (!(ts.isJsxOpeningElement(n) || ts.isJsxSelfClosingElement(n)) || !FIELDS.has(n.tagName.getText())) continue;
        for (const a of n.attributes.properties.filter(ts.isJsxAttribute)) {
          if (!BOUND.has(a.name.getText()) || !a.initializer) continue;
          for (const d of descendants(a.initializer)) {
            if (own && ts.isPropertyAccessExpression(d) && d.expression.getText() === own) props.add(d.name.text);
            const isName = ts.isPropertyAccessExpression(d.parent) && d.parent.name === d;
            if (ts.isIdentifier(d) && !isName && taken.has(d.text)) props.add(d.text);
          }
        }
      }
      if (props.size > 0) out.set(fn.name.text, props);
    }
  }
  return out;
}

/**
 * What a file's fields hold that the user typed, each with whether the close question hears of
 * it: its state reaches the question, or typing into it also sets a state that does (the edit
 * that marks the work unsaved).
 */
function typedStates(
  file: string,
  source: ts.SourceFile,
  components: Map<string, Set<string>>,
): Array<{ state: string; told: boolean }> {
  const states = reactStates(source);
  const told = toldNames(source);
  const found = new Map<string, boolean>();
  for (const n of descendants(source)) {
    if (!(ts.isJsxOpeningElement(n) || ts.isJsxSelfClosingElement(n))) continue;
    const tag = n.tagName.getText();
    const bindings = FIELDS.has(tag) ? BOUND : components.get(tag);
    if (!bindings) continue;
    const attrs = n.attributes.properties.filter(ts.isJsxAttribute);
    const attr = (name: string) => attrs.find((a) => a.name.getText() === name)?.initializer;
    const onChange = attr("onChange");
    const sets = onChange ? expand(source, namesIn(onChange)) : new Set<string>();
    const setsTold = [...sets].some((id) => states.has(id) && id !== states.get(id) && told.has(states.get(id)!));
    // Properties handed over in a spread object (`{...formProps}`) are bound by their names.
    for (const spread of n.attributes.properties.filter(ts.isJsxSpreadAttribute)) {
      for (const id of expand(source, namesIn(spread.expression))) {
        const state = states.get(id);
        if (state === id && bindings.has(id) && !(`${file}: ${state}` in NOT_WORK))
          found.set(state, (found.get(state) ?? false) || told.has(state));
      }
    }
    for (const name of bindings) {
      const bound = attr(name);
      if (!bound) continue;
      for (const id of namesIn(bound)) {
        const state = states.get(id);
        if (!state || `${file}: ${state}` in NOT_WORK || `${file}: *` in NOT_WORK) continue;
        found.set(state, (found.get(state) ?? false) || told.has(state) || setsTold);
      }
    }
  }
  return [...found].map(([state, isTold]) => ({ state, told: isTold }));
}

interface Walk {
  holders: string[];
  faults: string[];
}

function walk(): Walk {
  const holders: string[] = [];
  const faults: string[] = [];
  const all = sources();
  const components = fieldComponents(all);
  for (const { file, source } of all) {
    const registrations = callsOf(source, REGISTER);
    for (const state of new Set(unsavedStates(source))) {
      holders.push(`${file}: ${state}`);
      const told = registrations.some((call) => call.arguments.some((arg) => namesIn(arg).has(state)));
      if (!told) faults.push(`${file}: "${state}" is never handed to the close question`);
    }
    for (const { state, told } of typedStates(file, source, components)) {
      holders.push(`${file}: typed ${state}`);
      if (!told) faults.push(`${file}: what is typed into "${state}" is never asked about on close`);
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
        // Found by what they hold, whatever their names.
        "components/dialogs/SessionDialog.tsx: typed form",
        "components/saved-commands/SavedCommandsPanel.tsx: typed formCommand",
        "components/ai/AiPanel.tsx: typed input",
        "components/settings/SettingsDialog.tsx: typed next",
      ]),
    );
  });

  it("registers every one with the close question", () => {
    expect(faults).toEqual([]);
  });
});
