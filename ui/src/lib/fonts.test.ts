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

  it("asks for no face before the style sheet that declares them has come", async () => {
    const asked: string[] = [];
    Object.defineProperty(document, "fonts", {
      configurable: true,
      value: { load: (font: string) => (asked.push(font), Promise.resolve([])) },
    });
    const link = document.createElement("link");
    link.rel = "stylesheet";
    document.head.append(link);
    try {
      const { loadFonts } = await import("./fonts");
      const loaded = loadFonts();
      await new Promise((r) => setTimeout(r, 0));
      expect(asked).toEqual([]);
      link.dispatchEvent(new Event("load"));
      await loaded;
      expect(asked).toHaveLength(6);
    } finally {
      link.remove();
      delete (document as { fonts?: unknown }).fonts;
    }
  });
});
