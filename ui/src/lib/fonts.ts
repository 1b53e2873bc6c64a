// The six bundled faces, as the style sheet declares them (fonts.css, inlined there as data).
const FONTS: Array<[family: string, weight: string]> = [
  ["DM Sans", "400"],
  ["DM Sans", "500"],
  ["DM Sans", "600"],
  ["DM Sans", "700"],
  ["JetBrains Mono", "400"],
  ["JetBrains Mono", "700"],
];

let loading: Promise<void> | null = null;

/**
 * Loads the style sheet's six faces up front, so a terminal measures its cells with the real
 * font. Runs once; a face that fails stops nothing (system fallbacks stand behind each).
 * The faces come from the style sheet rather than a second copy, which would be held twice.
 */
export function loadFonts(): Promise<void> {
  if (loading) return loading;
  loading = (async () => {
    if (typeof document === "undefined" || !document.fonts?.load) return;
    await Promise.allSettled(FONTS.map(([family, weight]) => document.fonts.load(`${weight} 16px "${family}"`)));
  })();
  return loading;
}
