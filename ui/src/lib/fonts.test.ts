import { afterEach, describe, expect, it, vi } from "vitest";

describe("loadFonts", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it("loads all six faces once, and one that fails stops none of the others", async () => {
    const added: string[] = [];
    const created: string[] = [];
    const sources: string[] = [];
    class FakeFace {
      constructor(
        readonly family: string,
        readonly source: string,
        readonly descriptors: { weight: string; style: string },
      ) {
        created.push(`${family} ${descriptors.weight}`);
        sources.push(source);
      }
      load() {
        if (this.family === "DM Sans" && this.descriptors.weight === "500") return Promise.reject(new Error("bad"));
        return Promise.resolve(this);
      }
    }
    vi.stubGlobal("FontFace", FakeFace);
    Object.defineProperty(document, "fonts", {
      configurable: true,
      value: { add: (f: FakeFace) => added.push(`${f.family} ${f.descriptors.weight}`) },
    });
    try {
      const { loadFonts } = await import("./fonts");
      const first = loadFonts();
      expect(loadFonts()).toBe(first);
      await first;
      expect(created).toEqual([
        "DM Sans 400",
        "DM Sans 500",
        "DM Sans 600",
        "DM Sans 700",
        "JetBrains Mono 400",
        "JetBrains Mono 700",
      ]);
      // From the WOFF2 data the script holds, not fetched from anywhere.
      for (const source of sources)
        expect(source).toMatch(/^url\(data:font\/woff2;base64,[A-Za-z0-9+/]+=*\) format\("woff2"\)$/);
      expect(added).toEqual(["DM Sans 400", "DM Sans 600", "DM Sans 700", "JetBrains Mono 400", "JetBrains Mono 700"]);
    } finally {
      delete (document as { fonts?: unknown }).fonts;
    }
  });
});
