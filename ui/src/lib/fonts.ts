let loading: Promise<void> | null = null;

/**
 * Loads the six bundled faces into the document's font set. Runs once; a face that fails stops
 * nothing (the style sheet declares the same faces, with system fallbacks behind them). Their
 * data comes in a chunk of its own, so the start-up bundle that the first paint waits for does
 * not carry a second copy of what the style sheet holds.
 */
export function loadFonts(): Promise<void> {
  if (loading) return loading;
  loading = (async () => {
    if (typeof FontFace === "undefined" || typeof document === "undefined" || !document.fonts) return;
    let fonts: typeof import("./fontData").FONTS;
    try {
      ({ FONTS: fonts } = await import("./fontData"));
    } catch {
      return;
    }
    await Promise.allSettled(
      fonts.map(async ([family, weight, uri]) => {
        const face = new FontFace(family, `url(${uri}) format("woff2")`, { weight, style: "normal" });
        await face.load();
        document.fonts.add(face);
      }),
    );
  })();
  return loading;
}
