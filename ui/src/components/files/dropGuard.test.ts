import { afterEach, describe, expect, it } from "vitest";
import { acceptsWindowDrop, modalDialogOpen } from "./dropGuard";

const ready = { usable: true, activeTab: true, uploading: false };

describe("window drops", () => {
  afterEach(() => {
    document.body.innerHTML = "";
  });

  it("go to a usable, active, idle browser only", () => {
    expect(acceptsWindowDrop(ready)).toBe(true);
    expect(acceptsWindowDrop({ ...ready, usable: false })).toBe(false);
    expect(acceptsWindowDrop({ ...ready, activeTab: false })).toBe(false);
    expect(acceptsWindowDrop({ ...ready, uploading: true })).toBe(false);
  });

  it("are refused while a displayed modal dialog is open, not for one in a hidden tab", () => {
    document.body.innerHTML = `<div hidden><div role="dialog" aria-modal="true"></div></div>`;
    expect(modalDialogOpen()).toBe(false);
    expect(acceptsWindowDrop(ready)).toBe(true);
    document.body.insertAdjacentHTML("beforeend", `<div role="dialog" aria-modal="true">Import</div>`);
    expect(modalDialogOpen()).toBe(true);
    expect(acceptsWindowDrop(ready)).toBe(false);
  });
});
