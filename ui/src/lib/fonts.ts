import dmSans400 from "@fontsource/dm-sans/files/dm-sans-latin-400-normal.woff2?inline";
import dmSans500 from "@fontsource/dm-sans/files/dm-sans-latin-500-normal.woff2?inline";
import dmSans600 from "@fontsource/dm-sans/files/dm-sans-latin-600-normal.woff2?inline";
import dmSans700 from "@fontsource/dm-sans/files/dm-sans-latin-700-normal.woff2?inline";
import mono400 from "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2?inline";
import mono700 from "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-700-normal.woff2?inline";

const FONTS: Array<[family: string, weight: string, dataUri: string]> = [
  ["DM Sans", "400", dmSans400],
  ["DM Sans", "500", dmSans500],
  ["DM Sans", "600", dmSans600],
  ["DM Sans", "700", dmSans700],
  ["JetBrains Mono", "400", mono400],
  ["JetBrains Mono", "700", mono700],
];

let loading: Promise<void> | null = null;

/**
 * Loads the six bundled faces into the document's font set. Runs once; a face that fails stops
 * nothing (the style sheet declares the same faces, with system fallbacks behind them).
 */
export function loadFonts(): Promise<void> {
  if (loading) return loading;
  loading = (async () => {
    if (typeof FontFace === "undefined" || typeof document === "undefined" || !document.fonts) return;
    await Promise.allSettled(
      FONTS.map(async ([family, weight, uri]) => {
        const face = new FontFace(family, `url(${uri}) format("woff2")`, { weight, style: "normal" });
        await face.load();
        document.fonts.add(face);
      }),
    );
  })();
  return loading;
}
