import { describe, expect, it } from "vitest";
import type { SftpEntry } from "../../lib/types";
import { hasControlCharacters } from "../../lib/controlCharacters";
import {
  arrowTarget,
  breadcrumbs,
  countsText,
  formatModified,
  formatSize,
  isCancel,
  isNotFoundError,
  isValidName,
  joinRemote,
  listFailureText,
  localBaseName,
  normalizeTypedPath,
  parentOf,
  rangeBetween,
  shownEntries,
  typeAheadTarget,
  upPath,
} from "./browserModel";

const entry = (name: string, is_dir = false, dir = "/srv"): SftpEntry => ({
  name,
  path: joinRemote(dir, name),
  is_dir,
  size: 10,
  modified: null,
  permissions: null,
});

describe("remote paths", () => {
  it.each([
    ['  "//var///log/"  ', "/var/log"],
    ["etc", "/etc"],
    ["'/tmp/'", "/tmp"],
    ["~/projects//", "~/projects"],
    ["///", "/"],
    ["", null],
    ["   ", null],
    ['""', null],
    ["' '", null],
    ["\"/mixed'", "/\"/mixed'"],
  ])("typed %j goes to %j", (typed, expected) => {
    expect(normalizeTypedPath(typed)).toBe(expected);
  });

  it("joins, climbs and splits", () => {
    expect(joinRemote("/", "a")).toBe("/a");
    expect(joinRemote("/var", "a")).toBe("/var/a");
    expect([upPath("/var/log"), upPath("/var"), upPath("/var/log/")]).toEqual(["/var", "/", "/var"]);
    expect([parentOf("/a"), parentOf("/a/b.txt")]).toEqual(["/", "/a"]);
    expect(localBaseName("C:\\Users\\me\\report.pdf")).toBe("report.pdf");
    expect(localBaseName("/home/me/notes.txt")).toBe("notes.txt");
    expect(breadcrumbs("/var/log")).toEqual([
      { name: "var", path: "/var" },
      { name: "log", path: "/var/log" },
    ]);
    expect(breadcrumbs("/")).toEqual([]);
  });

  it.each([
    ["ok name", true],
    ["  ", false],
    ["", false],
    ["a/b", false],
    ["a\\b", false],
    ["a..b", false],
    ["..", false],
    ["a\0b", false],
    ["a.b", true],
  ])("name %j is valid: %s", (name, valid) => {
    expect(isValidName(name)).toBe(valid);
  });

  it("finds control characters of both ranges and nothing else", () => {
    for (const bad of ["x\u0015touch /tmp/pwned #", "a\nb", "\u001b[31m", "x\u007f", "x\u009b"]) {
      expect(hasControlCharacters(bad)).toBe(true);
    }
    for (const good of ["/srv/it's", "/data/ümlaut €", "/a b\u00a0c"]) expect(hasControlCharacters(good)).toBe(false);
  });

  it("recognises a missing directory in any case", () => {
    expect(["SFTP_NOT_FOUND: /x", "No Such File", "path NOT FOUND", "NoSuchFile"].every(isNotFoundError)).toBe(true);
    expect(isNotFoundError("Permission denied")).toBe(false);
  });

  it.each([
    ["/nope", "SFTP_NOT_FOUND: No such file", "Failed to load directory: /nope: No such file"],
    ["/root", "read_dir failed: Permission denied", "Failed to load directory: read_dir failed: Permission denied"],
  ])("a failed listing of %j with %j reads %j", (path, failure, text) => {
    expect(listFailureText(path, failure)).toBe(text);
  });
});

describe("display texts", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048576, "1.0 MB"],
    [1073741824, "1.0 GB"],
  ])("size %d is %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it("reads modified times as seconds or milliseconds and keeps unreadable text", () => {
    const seconds = formatModified("1700000000", "en-US");
    expect(seconds).toBe(formatModified("1700000000000", "en-US"));
    expect(seconds).toMatch(/Nov 1[45]/);
    expect(formatModified(null)).toBe("--");
    expect(formatModified("yesterday")).toBe("yesterday");
  });

  it("keeps quiet only about a cancel that left nothing behind", () => {
    expect(isCancel(new Error("Transfer cancelled"))).toBe(true);
    expect(isCancel(new Error("Transfer cancelled (the file was partly written)"))).toBe(false);
    expect(isCancel(new Error("Write error: Timeout"))).toBe(false);
  });

  it("counts folders and files", () => {
    expect(countsText([entry("a", true), entry("b")], false)).toBe("1 folder, 1 file");
    expect(countsText([entry("a", true), entry("c", true)], false)).toBe("2 folders");
    expect(countsText([entry("b"), entry("d"), entry("e")], false)).toBe("3 files");
    expect(countsText([], false)).toBe("Empty");
    expect(countsText([], true)).toBe("");
  });
});

describe("order and keyboard choice", () => {
  const list = [entry("boot", true), entry("Bar"), entry("bin", true), entry("zeta"), entry("alpha")];

  it("shows folders first in name order and filters by the search as typed", () => {
    expect(shownEntries(list, "").map((e) => e.name)).toEqual(["bin", "boot", "alpha", "Bar", "zeta"]);
    expect(shownEntries(list, "B").map((e) => e.name)).toEqual(["bin", "boot", "Bar"]);
    expect(shownEntries(list, "   ").length).toBe(5);
    expect(shownEntries(list, "a ").length).toBe(0);
  });

  it("type-ahead steps through the matches after the focused entry and wraps", () => {
    const shown = shownEntries(list, "");
    const path = (name: string) => shown.find((e) => e.name === name)!.path;
    expect(typeAheadTarget(shown, null, "b")?.name).toBe("bin");
    expect(typeAheadTarget(shown, path("bin"), "B")?.name).toBe("boot");
    expect(typeAheadTarget(shown, path("boot"), "b")?.name).toBe("Bar");
    expect(typeAheadTarget(shown, path("Bar"), "b")?.name).toBe("bin");
    expect(typeAheadTarget(shown, path("zeta"), "b")?.name).toBe("bin");
    expect(typeAheadTarget(shown, null, "q")).toBeNull();
  });

  it("arrows stop at the ends; a range needs both ends shown", () => {
    const shown = shownEntries(list, "");
    expect(arrowTarget(shown, null, true)?.name).toBe("bin");
    expect(arrowTarget(shown, null, false)?.name).toBe("zeta");
    expect(arrowTarget(shown, shown[4].path, true)?.name).toBe("zeta");
    expect(arrowTarget(shown, shown[0].path, false)?.name).toBe("bin");
    expect(rangeBetween(shown, shown[3].path, shown[1].path)).toEqual(shown.slice(1, 4).map((e) => e.path));
    const searched = shownEntries(list, "b");
    expect(rangeBetween(searched, entry("zeta").path, searched[0].path)).toBeNull();
  });
});
