import { describe, expect, it } from "vitest";
import { isEditable, languageFor } from "./editorRules";

describe("which files open in the editor", () => {
  it.each([
    ["notes", 500_000, true],
    ["notes", 2_000_000, false],
    ["Makefile", 5_000_000, true],
    [".bashrc", 10, true],
    ["config.JSON", 10, true],
    ["app.dockerfile", 10, true],
    ["big.log", 3 * 1048576, true],
    ["photo.png", 10, false],
    ["backup.tar.gz", 10, false],
    [".hidden", 10, true],
    ["trailing.", 10, true],
    ["trailing.", 2_000_000, false],
    ["makefile", 2_000_000, false],
  ])("%s of %d bytes: %s", (name, size, editable) => {
    expect(isEditable({ name, size, is_dir: false })).toBe(editable);
  });

  it("never opens a directory", () => {
    expect(isEditable({ name: "conf.d", size: 0, is_dir: true })).toBe(false);
  });

  it.each([
    ["/etc/Makefile", "plaintext"],
    ["/home/u/.bashrc", "plaintext"],
    ["/x/app.dockerfile", "dockerfile"],
    ["/x/DATA.JSON", "json"],
    ["/x/a.tsx", "typescript"],
    ["/x/run.bash", "shell"],
    ["/etc/nginx.conf", "plaintext"],
    ["/x/image.png", "plaintext"],
    ["/srv.d/README", "plaintext"],
    ["/x/constructor", "plaintext"],
  ])("%s is %s", (path, language) => {
    expect(languageFor(path)).toBe(language);
  });
});
