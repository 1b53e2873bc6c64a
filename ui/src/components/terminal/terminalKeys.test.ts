import { describe, expect, it } from "vitest";
import { clipboardKeyAction, type KeyLike } from "./terminalKeys";

const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key: k,
  code: /^[a-z]$/i.test(k) ? `Key${k.toUpperCase()}` : "",
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  ...mods,
});

describe("clipboardKeyAction", () => {
  const ctrl = { ctrlKey: true };
  const cmd = { metaKey: true };
  it.each([
    // [event, mac, selection, action]
    ["Ctrl+C with a selection copies", key("c", ctrl), false, true, "copy"],
    ["Ctrl+C without one interrupts", key("c", ctrl), false, false, null],
    ["Ctrl+Shift+C copies", key("C", { ...ctrl, shiftKey: true }), false, true, "copy"],
    ["Ctrl+V pastes", key("v", ctrl), false, false, "paste"],
    ["Ctrl+Shift+V pastes", key("V", { ...ctrl, shiftKey: true }), false, false, "paste"],
    ["Ctrl+Alt+V belongs to the shell", key("v", { ...ctrl, altKey: true }), false, false, null],
    ["Cmd+V is nothing off a Mac", key("v", cmd), false, false, null],
    ["Cmd+C copies on a Mac", key("c", cmd), true, true, "copy"],
    ["Cmd+V pastes on a Mac", key("v", cmd), true, false, "paste"],
    ["Cmd+Shift+V pastes on a Mac", key("V", { ...cmd, shiftKey: true }), true, false, "paste"],
    ["Ctrl+C on a Mac stays the interrupt", key("c", ctrl), true, true, null],
    ["Ctrl+V on a Mac stays the shell's", key("v", ctrl), true, false, null],
    ["Ctrl+Cmd+V is neither", key("v", { ...ctrl, ...cmd }), true, false, null],
    ["a Cyrillic layout's Ctrl+V (the V key) pastes", { ...key("м", ctrl), code: "KeyV" }, false, false, "paste"],
    ["plain v is typing", key("v"), false, true, null],
  ] as const)("%s", (_name, event, mac, selection, action) => {
    expect(clipboardKeyAction(event, mac, selection)).toBe(action);
  });
});
