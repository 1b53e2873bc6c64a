import { describe, expect, it } from "vitest";
import { flattenFolders } from "../../lib/folderTree";
import type { Folder } from "../../lib/types";
import { session } from "../../test/fixtures";
import {
  dropAction,
  folderChain,
  isSearching,
  matchesSearch,
  reorderIds,
  sessionsAt,
  treeIndex,
  visibleRows,
} from "./tree";

const folder = (id: string, parent_id: string | null, sort_order = 0): Folder => ({
  id,
  name: id.toUpperCase(),
  parent_id,
  color: "#58a6ff",
  sort_order,
});

describe("reordering", () => {
  it.each([
    [["a", "b", "c", "d"], "a", "c", ["b", "c", "a", "d"]], // moved down: after the target
    [["a", "b", "c", "d"], "d", "b", ["a", "d", "b", "c"]], // moved up: before the target
    [["a", "b"], "a", "a", ["a", "b"]],
    [["a", "b"], "x", "a", null],
    [["a", "b"], "a", "x", null],
  ])("%j moving %s onto %s gives %j", (ids, dragged, target, expected) => {
    expect(reorderIds(ids, dragged, target)).toEqual(expected);
  });
});

describe("folder chain", () => {
  const folders = [folder("top", null), folder("mid", "top"), folder("low", "mid"), folder("loop", "loop")];
  it.each([
    ["low", ["low", "mid", "top"]],
    ["top", ["top"]],
    [null, []],
    ["loop", ["loop"]],
    ["gone", ["gone"]],
  ])("%j opens %j", (id, chain) => {
    expect(folderChain(folders, id)).toEqual(chain);
  });
});

describe("drop rules", () => {
  const folders = [folder("f1", null, 1), folder("f2", null, 0), folder("f3", "f1")];
  const sessions = [
    session("s1", { folder_id: "f1", sort_order: 2 }),
    session("s2", { folder_id: "f1", sort_order: 1 }),
    session("s3", { folder_id: "f1", sort_order: 1 }),
    session("r1", { folder_id: null }),
  ];

  it.each([
    [
      { kind: "session", id: "r1" },
      { kind: "folder-into", id: "f1" },
      { kind: "move", sessionId: "r1", folderId: "f1" },
    ],
    [
      { kind: "session", id: "s1" },
      { kind: "folder-into", id: "f1" },
      { kind: "move", sessionId: "s1", folderId: "f1" },
    ],
    // Tree order in f1 is s2, s3 (equal sort orders keep store order), then s1.
    [
      { kind: "session", id: "s1" },
      { kind: "session", id: "s2" },
      { kind: "reorderSessions", folderId: "f1", ids: ["s1", "s2", "s3"] },
    ],
    [{ kind: "session", id: "r1" }, { kind: "session", id: "s2" }, null],
    [
      { kind: "folder", id: "f1" },
      { kind: "folder", id: "f2" },
      { kind: "reorderFolders", parentId: null, ids: ["f1", "f2"] },
    ],
    [{ kind: "folder", id: "f3" }, { kind: "folder", id: "f2" }, null], // never nested by dragging
    [{ kind: "folder", id: "f2" }, { kind: "session", id: "r1" }, null],
  ] as const)("%j dropped on %j", (drag, target, expected) => {
    expect(dropAction(drag, target, sessions, folders)).toEqual(expected);
  });

  it("orders a level by sort order, keeping the store's order for ties", () => {
    expect(sessionsAt(sessions, "f1").map((s) => s.id)).toEqual(["s2", "s3", "s1"]);
    expect(flattenFolders(folders).map(({ folder: f, depth }) => `${f.id}@${depth}`)).toEqual(["f2@0", "f1@0", "f3@1"]);
  });

  it("survives a parent cycle in damaged data", () => {
    expect(flattenFolders([folder("x", "y"), folder("y", "x"), folder("t", null)]).map((e) => e.folder.id)).toEqual([
      "t",
    ]);
  });
});

describe("search", () => {
  const s = session("a", { name: "Prod API", host: "api.example.test", username: "Deploy" });
  it.each([
    ["prod", true],
    ["EXAMPLE", true],
    ["deploy", true],
    ["d a", true],
    ["api ", false], // blanks count as typed
    ["staging", false],
  ])("%j matches: %s", (q, expected) => {
    expect(matchesSearch(s, q)).toBe(expected);
  });
  it("treats a query of blanks as no search", () => {
    expect(isSearching("   ")).toBe(false);
    expect(isSearching(" a ")).toBe(true);
  });
});

describe("visible rows", () => {
  const folders = [folder("b", null, 1), folder("a", null, 0), folder("a1", "a"), folder("loop", "loop")];
  const sessions = [
    session("s-root", { name: "root box", sort_order: 0 }),
    session("s-a", { name: "web", folder_id: "a" }),
    session("s-a1", { name: "db", folder_id: "a1" }),
  ];
  const shown = (expanded: string[], search: string) =>
    visibleRows(treeIndex(sessions, folders), new Set(expanded), search).map((r) => `${r.depth}:${r.key}`);

  it("lists folders before sessions at every level, open folders followed by their level", () => {
    expect(shown([], "")).toEqual(["0:f:a", "0:f:b", "0:s:s-root"]);
    expect(shown(["a", "a1"], "")).toEqual(["0:f:a", "1:f:a1", "2:s:s-a1", "1:s:s-a", "0:f:b", "0:s:s-root"]);
  });

  it("shows, while searching, only the matching sessions and the folders that hold one, open", () => {
    expect(shown([], "db")).toEqual(["0:f:a", "1:f:a1", "2:s:s-a1"]);
    expect(shown([], "web")).toEqual(["0:f:a", "1:s:s-a"]);
    expect(shown([], "box")).toEqual(["0:s:s-root"]);
    expect(shown(["a"], "   ")).toEqual(["0:f:a", "1:f:a1", "1:s:s-a", "0:f:b", "0:s:s-root"]);
  });
});
