// Text and icons drawn in a palette colour must stay legible on every surface a view is drawn
// on, in both themes: 4.5:1 (WCAG AA for text, which also covers icons).
/// <reference types="node" />
import { readdirSync, readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

// The test runner hands style sheets to modules as empty text: read them from disk.
const SRC = `${process.cwd()}/src`;
const sheets = readdirSync(SRC, { recursive: true, encoding: "utf8" })
  .filter((f) => f.endsWith(".css"))
  .map((f) => readFileSync(`${SRC}/${f}`, "utf8"));
const global = readFileSync(`${SRC}/styles/global.css`, "utf8");

function block(selector: string): Record<string, string> {
  const start = global.indexOf(`${selector} {`);
  expect(start, selector).toBeGreaterThanOrEqual(0);
  const body = global.slice(start, global.indexOf("}", start));
  return Object.fromEntries([...body.matchAll(/(--[\w-]+):\s*(#[0-9a-fA-F]{3,8})\s*;/g)].map((m) => [m[1], m[2]]));
}

const dark = block(":root");
const themes = { "deep-terminal": dark, aero: { ...dark, ...block('[data-theme="aero"]') } };
const SURFACES = ["--color-bg-void", "--color-bg-base", "--color-bg-surface", "--color-bg-elevated"];

// Every palette variable some rule draws text or icons with (`color:`, not backgrounds or borders).
const foregrounds = [
  ...new Set(sheets.flatMap((css) => [...css.matchAll(/(?<![-\w])color:\s*var\((--color-[\w-]+)/g)].map((m) => m[1]))),
].filter((v) => !v.startsWith("--color-bg-"));

function luminance(hex: string): number {
  const h = hex.slice(1, 7);
  const full = h.length === 3 ? [...h].map((c) => c + c).join("") : h;
  const [r, g, b] = [0, 2, 4].map((i) => {
    const c = parseInt(full.slice(i, i + 2), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe("palette contrast", () => {
  it("computes known ratios", () => {
    expect(contrast("#000000", "#ffffff")).toBeCloseTo(21, 5);
    expect(contrast("#3f4f68", "#1e1e2e")).toBeCloseTo(1.98, 2);
  });

  it("finds the colours the views draw with", () => {
    expect(foregrounds).toEqual(
      expect.arrayContaining(["--color-text-primary", "--color-text-secondary", "--color-text-muted"]),
    );
  });

  it.each(Object.entries(themes))(
    "%s: every text and icon colour reaches 4.5:1 on every surface",
    (_theme, palette) => {
      const weak: string[] = [];
      for (const fg of foregrounds) {
        for (const bg of SURFACES) {
          expect(palette[fg], fg).toMatch(/^#/);
          const ratio = contrast(palette[fg], palette[bg]);
          if (ratio < 4.5) weak.push(`${fg} on ${bg}: ${ratio.toFixed(2)}`);
        }
      }
      expect(weak).toEqual([]);
    },
  );
});

describe("AI message timestamps", () => {
  const ai = readFileSync(`${SRC}/components/ai/ai.css`, "utf8");
  const opacityOf = (selector: string): number => {
    const start = ai.indexOf(`${selector} {`);
    expect(start, selector).toBeGreaterThanOrEqual(0);
    return Number(/opacity:\s*([\d.]+)/.exec(ai.slice(start, ai.indexOf("}", start)))![1]);
  };
  // The faded text as drawn: its colour laid over the bubble's background.
  const over = (fg: string, bg: string, alpha: number): string => {
    const channel = (hex: string, i: number) => parseInt(hex.slice(1 + 2 * i, 3 + 2 * i), 16);
    return `#${[0, 1, 2]
      .map((i) => Math.round(channel(fg, i) * alpha + channel(bg, i) * (1 - alpha)))
      .map((c) => c.toString(16).padStart(2, "0"))
      .join("")}`;
  };

  it.each(Object.entries(themes))(
    "%s: user and assistant timestamps reach 4.5:1 on their bubble",
    (_theme, palette) => {
      const alpha = opacityOf(".ai-bubble-timestamp");
      const user = palette["--color-accent-dim"];
      const assistant = palette["--color-bg-elevated"];
      expect(contrast(over("#ffffff", user, alpha), user)).toBeGreaterThanOrEqual(4.5);
      expect(contrast(over(palette["--color-text-primary"], assistant, alpha), assistant)).toBeGreaterThanOrEqual(4.5);
    },
  );
});
