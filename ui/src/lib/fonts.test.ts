import { afterEach, describe, expect, it, vi } from "vitest";

describe("loadFonts", () => {
  afterEach(() => {
    vi.resetModules();
  });

  it("loads all six faces once, and one that fails stops none of the others", async () => {
    const asked: string[] = [];
    Object.defineProperty(document, "fonts", {
      configurable: true,
      value: {
        load: (font: string) => {
          asked.push(font);
          return font.includes("500") ? Promise.reject(new Error("bad")) : Promise.resolve([]);
        },
      },
    });
    try {
      const { loadFonts } = await import("./fonts");
      const first = loadFonts();
      expect(loadFonts()).toBe(first);
      await expect(first).resolves.toBeUndefined();
      expect(asked).toEqual([
        '400 16px "DM Sans"',
        '500 16px "DM Sans"',
        '600 16px "DM Sans"',
        '700 16px "DM Sans"',
        '400 16px "JetBrains Mono"',
        '700 16px "JetBrains Mono"',
      ]);
    } finally {
      delete (document as { fonts?: unknown }).fonts;
    }
  });

  // The window's load stands behind a sheet whose own event went before the loader listened.
  it.each([
    ["its own load event", (link: HTMLLinkElement) => link.dispatchEvent(new Event("load"))],
    ["the window's load event", () => window.dispatchEvent(new Event("load"))],
  ])("asks for no face before the style sheet that declares them has come (%s)", async (_, arrive) => {
    const asked: string[] = [];
    Object.defineProperty(document, "fonts", {
      configurable: true,
      value: { load: (font: string) => (asked.push(font), Promise.resolve([])) },
    });
    const link = document.createElement("link");
    link.rel = "stylesheet";
    document.head.append(link);
    // As while the page's own script runs: the document is still loading.
    Object.defineProperty(document, "readyState", { configurable: true, get: () => "interactive" });
    try {
      const { loadFonts } = await import("./fonts");
      const loaded = loadFonts();
      await new Promise((r) => setTimeout(r, 0));
      expect(asked).toEqual([]);
      arrive(link);
      await loaded;
      expect(asked).toHaveLength(6);
    } finally {
      link.remove();
      delete (document as { readyState?: unknown }).readyState;
      delete (document as { fonts?: unknown }).fonts;
    }
  });
});
