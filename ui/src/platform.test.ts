import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  confirmDialog,
  installEngineMenuGuard,
  installExternalLinks,
  invoke,
  listen,
  message,
  onFileDrag,
  onFileDrop,
  openDialog,
  openExternal,
  readTextFile,
  saveDialog,
  writeTextFile,
} from "./platform";

let posted: Array<{ id: number; cmd: string; args: Record<string, unknown> }>;

function reply(id: number, body: { ok: true; value: unknown } | { ok: false; error: unknown }) {
  window.__keldarion!.receive({ kind: "reply", id, ...body });
}

function emit(name: string, payload: unknown) {
  window.__keldarion!.receive({ kind: "event", name, payload });
}

beforeEach(() => {
  posted = [];
  window.webkit = {
    messageHandlers: { keldarion: { postMessage: (text: string) => posted.push(JSON.parse(text)) } },
  };
});

afterEach(() => {
  delete window.webkit;
});

describe("invoke", () => {
  it("posts one JSON message per call and settles each call by its own id", async () => {
    const first = invoke("unlock_store", { password: "pw" });
    const second = invoke("get_all_data");
    expect(posted).toHaveLength(2);
    expect(posted[0]).toMatchObject({ cmd: "unlock_store", args: { password: "pw" } });
    expect(posted[1]).toMatchObject({ cmd: "get_all_data", args: {} });
    expect(posted[0].id).not.toBe(posted[1].id);

    // Answers come back in any order.
    reply(posted[1].id, { ok: false, error: "vault is locked" });
    reply(posted[0].id, { ok: true, value: true });
    await expect(first).resolves.toBe(true);
    await expect(second).rejects.toBe("vault is locked");
  });

  it("resolves a missing value as null and accepts a reply delivered as text", async () => {
    const call = invoke("disconnect_ssh", { tabId: "t" });
    window.__keldarion!.receive(JSON.stringify({ kind: "reply", id: posted[0].id, ok: true }));
    await expect(call).resolves.toBeNull();
  });

  it("ignores replies for unknown ids and a second reply for the same id", async () => {
    const call = invoke("is_store_unlocked");
    reply(posted[0].id + 1000, { ok: true, value: false });
    reply(posted[0].id, { ok: true, value: true });
    reply(posted[0].id, { ok: false, error: "late" });
    await expect(call).resolves.toBe(true);
  });

  it("rejects with a plain string when the shell is missing", async () => {
    delete window.webkit;
    const error = await invoke("get_all_data").catch((e) => e);
    expect(typeof error).toBe("string");
  });
});

describe("listen", () => {
  it("hands every handler the payload until it unlistens", async () => {
    const seen: unknown[] = [];
    const other = vi.fn();
    const unlisten = await listen<string>("ssh-data-1", (e) => seen.push(e.payload));
    const unlistenOther = await listen("ssh-data-2", other);

    emit("ssh-data-1", "aGk=");
    emit("ssh-data-1", null);
    unlisten();
    unlisten(); // twice is harmless
    emit("ssh-data-1", "late");

    expect(seen).toEqual(["aGk=", null]);
    expect(other).not.toHaveBeenCalled();
    unlistenOther();
  });

  it("keeps delivering to the other handlers when one throws", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const good = vi.fn();
    const u1 = await listen("ev", () => {
      throw new Error("boom");
    });
    const u2 = await listen("ev", good);
    emit("ev", 1);
    expect(good).toHaveBeenCalledWith({ payload: 1 });
    expect(errors).toHaveBeenCalled();
    u1();
    u2();
  });

  it("delivers an event to the handlers there when it came, while they unlisten and listen", async () => {
    const seen: string[] = [];
    const offs: Array<() => void> = [];
    const log = (name: string) => (e: { payload: unknown }) => seen.push(`${name}:${String(e.payload)}`);
    offs.push(
      await listen("ev", (e) => {
        log("a")(e);
        offs[1](); // b goes: it still has this event, not the next
        void listen("ev", log("late")).then((off) => offs.push(off));
      }),
    );
    offs.push(await listen("ev", log("b")));
    offs.push(await listen("ev", log("c")));
    emit("ev", 1);
    await Promise.resolve(); // the late handler's unlisten comes
    offs[0]();
    emit("ev", 2);
    expect(seen).toEqual(["a:1", "b:1", "c:1", "c:2", "late:2"]);
    offs.forEach((off) => off());
    emit("ev", 3);
    expect(seen).toHaveLength(5);
  });

  it("passes dropped paths, which are folders, and the drop point to file-drop handlers", async () => {
    const handler = vi.fn();
    const unlisten = await onFileDrop(handler);
    emit("keldarion://file-drop", { paths: ["/tmp/a", "/tmp/b c"], folders: ["/tmp/a", 7], x: 10, y: 20 });
    emit("keldarion://file-drop", { x: "10", y: 20 });
    expect(handler.mock.calls).toEqual([
      [["/tmp/a", "/tmp/b c"], ["/tmp/a"], { x: 10, y: 20 }],
      [[], [], null],
    ]);
    unlisten();
  });

  it("tells file-drag handlers whether files are over the window", async () => {
    const handler = vi.fn();
    const unlisten = await onFileDrag(handler);
    emit("keldarion://file-drag", { over: true });
    emit("keldarion://file-drag", { over: false });
    emit("keldarion://file-drag", {});
    expect(handler.mock.calls).toEqual([[true], [false], [false]]);
    unlisten();
  });
});

describe("receiveAll", () => {
  it("hands a batch's replies and events on in order, through a wrapped receiver, past one that fails", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const order: string[] = [];
    const call = invoke("process_list", { tabId: "t" });
    const id = posted[0].id;
    void call.then((v) => order.push(`reply ${v}`));
    const unlisten = await listen<number>("ev", (e) => order.push(`event ${e.payload}`));
    const k = window.__keldarion!;
    const original = k.receive;
    // A receiver that throws on one message, as a wrapper of the page might.
    k.receive = function (m: unknown) {
      if ((m as { payload?: unknown }).payload === 2) throw new Error("boom");
      return original.call(this, m);
    };
    try {
      k.receiveAll(
        JSON.stringify([
          { kind: "event", name: "ev", payload: 1 },
          { kind: "event", name: "ev", payload: 2 },
          { kind: "reply", id, ok: true, value: 7 },
          { kind: "event", name: "ev", payload: 3 },
        ]),
      );
      order.push("returned");
      await call;
      expect(order).toEqual(["event 1", "event 3", "returned", "reply 7"]);
      expect(errors).toHaveBeenCalledTimes(1);
    } finally {
      k.receive = original;
      unlisten();
      errors.mockRestore();
    }
  });

  it.each([
    ["unreadable JSON", "[{"],
    ["not an array", '{"kind":"event","name":"ev","payload":1}'],
    ["empty", "[]"],
  ])("drops %s without throwing", async (_name, text) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen = vi.fn();
    const unlisten = await listen("ev", seen);
    expect(() => window.__keldarion!.receiveAll(text)).not.toThrow();
    expect(seen).not.toHaveBeenCalled();
    unlisten();
    errors.mockRestore();
  });
});

describe("shell plug-ins", () => {
  it.each([
    [
      "open dialog",
      () => openDialog({ title: "Pick", multiple: true }),
      "plugin:dialog.open",
      { title: "Pick", multiple: true },
    ],
    ["save dialog", () => saveDialog({ defaultPath: "s.csv" }), "plugin:dialog.save", { defaultPath: "s.csv" }],
    ["message", () => message("Done", { kind: "info" }), "plugin:dialog.message", { message: "Done", kind: "info" }],
    ["confirm", () => confirmDialog("Sure?"), "plugin:dialog.confirm", { message: "Sure?" }],
    ["read", () => readTextFile("/p"), "plugin:fs.readText", { path: "/p" }],
    ["write", () => writeTextFile("/p", "x"), "plugin:fs.writeText", { path: "/p", contents: "x" }],
    ["open link", () => openExternal("https://example.org"), "plugin:shell.open", { url: "https://example.org" }],
  ])("%s goes to its shell command", (_name, call, cmd, args) => {
    void (call as () => Promise<unknown>)().catch(() => {});
    expect(posted[0]).toMatchObject({ cmd, args });
  });

  it("passes the shell's refusal through as text", async () => {
    const call = readTextFile("/etc/shadow");
    reply(posted[0].id, { ok: false, error: "path not permitted" });
    await expect(call).rejects.toBe("path not permitted");
  });
});

describe("external links", () => {
  it("opens web, mail and phone links that target a new window, and leaves others alone", () => {
    const remove = installExternalLinks();
    // jsdom cannot navigate; stop the links the handler leaves alone once it has seen them.
    const stopNavigation = (e: Event) => e.preventDefault();
    document.addEventListener("click", stopNavigation);
    document.body.innerHTML = `
      <a id="web" href="https://example.org/x" target="_blank"><span id="inner">go</span></a>
      <a id="mail" href="mailto:a@b.c" target="_blank">mail</a>
      <a id="same" href="https://example.org/y">same window</a>
      <a id="file" href="file:///etc/passwd" target="_blank">file</a>`;
    for (const id of ["inner", "mail", "same", "file"]) {
      document.getElementById(id)!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
    }
    remove();
    document.removeEventListener("click", stopNavigation);
    expect(posted.map((p) => p.args.url)).toEqual(["https://example.org/x", "mailto:a@b.c"]);
  });
});

describe("the engine's own context menu", () => {
  it("shows only over a text field that takes a paste", () => {
    const remove = installEngineMenuGuard();
    document.body.innerHTML = `
      <div id="tab" role="tab">web</div>
      <input id="text" type="text" /><input id="box" type="checkbox" /><input id="off" type="text" disabled />
      <textarea id="area"></textarea>
      <div id="own">own menu</div>`;
    document.getElementById("own")!.addEventListener("contextmenu", (e) => e.preventDefault());
    const engineShows = (id: string) =>
      document.getElementById(id)!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    const shown = ["tab", "text", "box", "off", "area", "own"].filter(engineShows);
    remove();
    expect(shown).toEqual(["text", "area"]);
    expect(engineShows("tab")).toBe(true);
  });
});
