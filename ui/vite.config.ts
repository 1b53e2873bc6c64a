import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The entity decoder's browser build needs a document, which a worker does not have.
const ENTITY_DECODER = fileURLToPath(new URL("./node_modules/decode-named-character-reference/index.js", import.meta.url));

export default defineConfig({
  base: "./",
  // React's automatic runtime straight through esbuild; no plugin needed. ASCII output: one
  // character outside Latin-1 makes the engine hold the whole bundle's source at two bytes a
  // character.
  esbuild: { jsx: "automatic", charset: "ascii" },
  server: { port: 1420, strictPort: true },
  worker: {
    plugins: () => [
      {
        name: "no-dom-in-workers",
        enforce: "pre" as const,
        resolveId: (id: string) => (id === "decode-named-character-reference" ? ENTITY_DECODER : null),
      },
    ],
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // Fonts travel inside the style sheet as data URIs; nothing is fetched at run time.
    assetsInlineLimit: (file) => (file.endsWith(".woff2") ? true : undefined),
    chunkSizeWarningLimit: 4096,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // A loaded machine (parallel builds, a small CI box) must not turn slow renders into failures.
    testTimeout: 30000,
  },
});
