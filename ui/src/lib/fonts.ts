// The six bundled faces, as the style sheet declares them (fonts.css, inlined there as data).
const FONTS: Array<[family: string, weight: string]> = [
  ["DM Sans", "400"],
  ["DM Sans", "500"],
  ["DM Sans", "600"],
  ["DM Sans", "700"],
  ["JetBrains Mono", "400"],
  ["JetBrains Mono", "700"],
];

/**
 * The page's style sheets, once they have come (or failed): the faces are declared there, and a
 * face asked for before its declaration is read is not loaded at all. The window's load event
 * stands behind a sheet that failed before anyone listened.
 */
function styleSheetsIn(doc: Document): Promise<void> {
  const pending = [...doc.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]')].filter((link) => !link.sheet);
  if (pending.length === 0 || doc.readyState === "complete") return Promise.resolve();
  return new Promise<void>((done) => {
    let left = pending.length;
    const one = () => {
      if (--left === 0) done();
    };
    for (const link of pending) {
      link.addEventListener("load", one, { once: true });
      link.addEventListener("error", one, { once: true });
    }
    doc.defaultView?.addEventListener("load", () => done(), { once: true });
  });
}

let loading: Promise<void> | null = null;

/**
 * Loads the style sheet's six faces, so the first screen is laid out with them rather than with
 * system fallbacks (whose look-up the page's process would keep in memory) and a terminal
 * measures its cells with the real font. Runs once; a face that fails stops nothing (system
 * fallbacks stand behind each). The faces come from the style sheet rather than a second copy,
 * which would be held twice.
 */
export function loadFonts(): Promise<void> {
  if (loading) return loading;
  loading = (async () => {
    if (typeof document === "undefined" || !document.fonts?.load) return;
    await styleSheetsIn(document);
    await Promise.allSettled(FONTS.map(([family, weight]) => document.fonts.load(`${weight} 16px "${family}"`)));
  })();
  return loading;
}
