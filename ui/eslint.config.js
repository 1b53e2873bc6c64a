// Lint for the page: hooks, an import graph without cycles, and keyboard and label access.
import js from "@eslint/js";
import importX, { createNodeResolver } from "eslint-plugin-import-x";
import jsxA11y from "eslint-plugin-jsx-a11y";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist", "node_modules"] },
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended, jsxA11y.flatConfigs.recommended],
    languageOptions: {
      ecmaVersion: 2022,
      globals: { ...globals.browser, ...globals.node },
    },
    plugins: { "react-hooks": reactHooks, "import-x": importX },
    settings: {
      "import-x/extensions": [".ts", ".tsx", ".js"],
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js", ".mjs"] })],
    },
    rules: {
      ...reactHooks.configs.recommended.rules,
      "import-x/no-cycle": "error",
      // Props named role on our own components are not ARIA roles.
      "jsx-a11y/aria-role": ["error", { ignoreNonDOM: true }],
      // A dialog's first field takes the focus as it opens; the dialog frame keeps it inside.
      "jsx-a11y/no-autofocus": "off",
      // Terminal and paste text is checked for control characters on purpose.
      "no-control-regex": "off",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    // Layers point down: lib/ (command wrappers and pure rules) below the stores, the stores below
    // the hooks, all below the views; the shared dialogs reach into no feature folder.
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/**/*.test.{ts,tsx}", "src/test/**"],
    rules: {
      "import-x/no-restricted-paths": [
        "error",
        {
          zones: [
            { target: "./src/lib", from: ["./src/stores", "./src/hooks", "./src/components"] },
            { target: "./src/stores", from: ["./src/hooks", "./src/components"] },
            { target: "./src/hooks", from: "./src/components" },
            { target: "./src/components/dialogs", from: "./src/components/!(dialogs)/**" },
          ],
        },
      ],
    },
  },
);
