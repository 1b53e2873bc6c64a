import { afterEach, describe, expect, it } from "vitest";
import { dialogDropRefusal, windowDropFate } from "./dropGuard";

const ready = { usable: true, activeTab: true, uploading: false };

describe("window drops", () => {
  afterEach(() => {
    document.body.innerHTML = "";
  });

  it("go to a usable, active browser, which refuses them while it uploads", () => {
    expect(windowDropFate(ready)).toBe("upload");
    expect(windowDropFate({ ...ready, usable: false })).toBe("not-mine");
    expect(windowDropFate({ ...ready, activeTab: false })).toBe("not-mine");
    expect(windowDropFate({ ...ready, uploading: true })).toBe("upload-running");
  });

  it("are the page's to refuse while a displayed modal dialog is open, unless it has a drop zone of its own", () => {
    document.body.innerHTML = `<div hidden><div role="dialog" aria-modal="true"></div></div>`;
    expect(windowDropFate(ready)).toBe("upload");
    expect(dialogDropRefusal(["/tmp/a.txt"])).toBeNull();
    document.body.insertAdjacentHTML("beforeend", `<div id="d" role="dialog" aria-modal="true">Settings</div>`);
    expect(windowDropFate({ ...ready, uploading: true })).toBe("not-mine");
    expect(dialogDropRefusal(["/tmp/a.txt", "C:\\x\\b.txt"])).toBe(
      "A dialog is open: close it, then drop the files again. Not uploaded: a.txt, b.txt",
    );
    document.getElementById("d")!.innerHTML = `<div data-takes-file-drops>Drop a file</div>`;
    expect(windowDropFate(ready)).toBe("not-mine");
    expect(dialogDropRefusal(["/tmp/a.txt"])).toBeNull();
  });
});
