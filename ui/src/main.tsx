import "./askEarly";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { App } from "./components/App";
import { loadFonts } from "./lib/fonts";
import { earlyGateAnswer, startEarlyGate } from "./lib/startupGate";
import { installEngineMenuGuard, installExternalLinks } from "./platform";
import "./styles/fonts.css";
import "./styles/global.css";
import "./styles/layout.css";
import "./styles/master-password.css";

// Marks for the start-up benchmark: the bundle has been evaluated up to here.
performance.mark("keldarion:script");

// Asked for as soon as the style sheet that declares them is in; the first render waits for them.
const fontsIn = loadFonts();
installExternalLinks();
installEngineMenuGuard();

const root = document.getElementById("root")!;

// The splash goes as soon as the root shows anything.
function removeSplashWhenRendered() {
  const removeSplash = () => {
    performance.mark("keldarion:first-render");
    document.getElementById("splash")?.remove();
  };
  if (root.childElementCount > 0) {
    removeSplash();
    return;
  }
  const observer = new MutationObserver(() => {
    if (root.childElementCount > 0) {
      observer.disconnect();
      removeSplash();
    }
  });
  observer.observe(root, { childList: true });
}
removeSplashWhenRendered();

const app = (
  <StrictMode>
    <App />
  </StrictMode>
);
const reactRoot = createRoot(root);
void fontsIn.then(() => {
  reactRoot.render(app);
  if (!earlyGateAnswer()) {
    // The answer is usually queued behind this script, ahead of React's scheduled first render:
    // drawing in the answer's own task puts the right first screen up at once. When React has
    // drawn already, this changes nothing.
    void startEarlyGate().then(() => flushSync(() => reactRoot.render(app)));
  }
});
