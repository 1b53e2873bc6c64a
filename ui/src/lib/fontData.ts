// The six bundled faces as WOFF2 data. A chunk of its own, fetched once the page's script has
// started: the first screen's text is drawn from the style sheet's copies of the same faces.
import dmSans400 from "@fontsource/dm-sans/files/dm-sans-latin-400-normal.woff2?inline";
import dmSans500 from "@fontsource/dm-sans/files/dm-sans-latin-500-normal.woff2?inline";
import dmSans600 from "@fontsource/dm-sans/files/dm-sans-latin-600-normal.woff2?inline";
import dmSans700 from "@fontsource/dm-sans/files/dm-sans-latin-700-normal.woff2?inline";
import mono400 from "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2?inline";
import mono700 from "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-700-normal.woff2?inline";

export const FONTS: Array<[family: string, weight: string, dataUri: string]> = [
  ["DM Sans", "400", dmSans400],
  ["DM Sans", "500", dmSans500],
  ["DM Sans", "600", dmSans600],
  ["DM Sans", "700", dmSans700],
  ["JetBrains Mono", "400", mono400],
  ["JetBrains Mono", "700", mono700],
];
