import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useResizablePanel } from "../hooks/useResizablePanel";
import { HOST_KEY_VERIFY_EVENT, listenTo } from "../lib/backendEvents";
import { take_store_notices } from "../lib/commands";
import { onPageEvent } from "../lib/events";
import { startLockPoll } from "../lib/lockPoll";
import { setVaultCovered } from "../lib/vaultLock";
import { onDemand } from "../lib/onDemand";
import { askStartupGate, earlyGateAnswer, type GatePhase, takeEarlyGate } from "../lib/startupGate";
import { STORAGE_KEYS } from "../lib/storageKeys";
import { message } from "../platform";
import { useDataStore } from "../stores/dataStore";
import { useSettingsStore } from "../stores/settingsStore";
import { useTabStore } from "../stores/tabStore";
import { askToClose } from "./dialogs/askToClose";
import { dialogKindOf } from "./dialogs/DialogFrame";
import { currentHostKeyPrompt, useHostKeyQueue } from "./dialogs/hostKeyQueue";
import { LoadingView } from "./LoadingView";
import { MasterPasswordScreen } from "./MasterPasswordScreen";
import { PageDrops } from "./PageDrops";
import { restoreAiConfig } from "./settings/aiProviders";
import { openModal } from "./dialogs/keyboardRule";

export type { GatePhase };

type MainScreen = typeof import("./mainScreen");

// The main screen's code is fetched once the vault is open, not with the page: the password
// screen that a start shows first needs none of it, and loaded it stays in memory all the same.
const mainScreen = onDemand(() => import("./mainScreen"));

export function App() {
  // The early answer, when already in, is the first screen: no checking ring before it.
  const [phase, setPhase] = useState<GatePhase>(() => earlyGateAnswer() ?? "checking");
  const [showShortcuts, setShowShortcuts] = useState(false);
  const hostKeyPrompt = useHostKeyQueue(currentHostKeyPrompt);
  const left = useResizablePanel(260, 180, 450, STORAGE_KEYS.sidebarWidth, "left");
  const right = useResizablePanel(320, 200, 600, STORAGE_KEYS.sftpWidth, "right");

  const uiTheme = useSettingsStore((s) => s.settings.ui_theme);
  const showSettings = useSettingsStore((s) => s.showSettings);
  const loaded = useDataStore((s) => s.loaded);
  const [screen, setScreen] = useState<MainScreen | null>(mainScreen.value);
  const [lockNotices, setLockNotices] = useState<string[]>([]);
  // Once shown, the main layout stays for the page's life: a lock covers it, with its terminals,
  // connections and typed work, and the unlock uncovers it as it was.
  const mainUp = phase === "ready" && loaded && screen !== null;
  const [kept, setKept] = useState(false);
  if (mainUp && !kept) setKept(true);
  const covered = kept && phase !== "ready";
  const mainRef = useRef<HTMLDivElement>(null);
  // What had the keyboard when the lock came: it has it again after the unlock.
  const keyboardUnder = useRef<Element | null>(null);
  useLayoutEffect(() => {
    // Nothing under the cover takes the keyboard, the pointer or the screen reader.
    mainRef.current?.toggleAttribute("inert", covered);
    setVaultCovered(covered);
    const under = keyboardUnder.current;
    if (covered || !under) return;
    keyboardUnder.current = null;
    if (under instanceof HTMLElement && under.isConnected && mainRef.current?.contains(under)) under.focus();
  }, [covered, kept]);

  // Start-up gate. The page's script asks as it starts (askEarly.ts).
  useEffect(() => {
    let live = true;
    (takeEarlyGate() ?? askStartupGate()).then((answer) => {
      if (live) setPhase(answer);
    });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const pending = listenTo(HOST_KEY_VERIFY_EVENT, (prompt) => useHostKeyQueue.getState().push(prompt));
    return () => {
      pending.then((unlisten) => unlisten());
    };
  }, []);

  useEffect(() => {
    // One modal at a time: over another dialog the keys open nothing (Escape closes the top
    // one, and a second would leave it nowhere); the two dialogs of this shell swap. Closing
    // either goes the way Escape does: typed input is asked about first.
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      if (e.key !== "/" && e.key !== ",") return;
      e.preventDefault();
      const modal = openModal();
      const kind = modal && dialogKindOf(modal);
      if (modal && !kind) return;
      const wantSettings = e.key === ",";
      const openWanted = () => {
        if (!wantSettings) setShowShortcuts(true);
        else if (!useSettingsStore.getState().showSettings) useSettingsStore.getState().toggleSettings();
      };
      if (!modal) openWanted();
      else askToClose(modal, (kind === "settings") === wantSettings ? undefined : openWanted);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const toggleLeft = left.toggleCollapse;
  const toggleRight = right.toggleCollapse;
  useEffect(() => onPageEvent("keldarion:toggle-sidebar", toggleLeft), [toggleLeft]);
  useEffect(() => onPageEvent("keldarion:toggle-right-panel", toggleRight), [toggleRight]);

  useEffect(() => {
    const root = document.documentElement;
    if (uiTheme === "aero") root.setAttribute("data-theme", "aero");
    else root.removeAttribute("data-theme");
  }, [uiTheme]);

  // Repairs of the vault itself (an interrupted password change finished or undone) are said on
  // the password screen, before unlocking: they tell which password opens the vault now.
  useEffect(() => {
    if (phase !== "setup" && phase !== "unlock") return;
    let live = true;
    take_store_notices()
      .then((notices) => {
        if (live && notices?.length) setLockNotices((shown) => [...shown, ...notices]);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [phase]);

  useEffect(() => {
    if (phase !== "ready") return;
    let live = true;
    // Beside the data's load, so the loading view covers both and nothing shows empty.
    if (!mainScreen.value) {
      mainScreen.load().then(
        (m) => live && setScreen(m),
        (e) => console.error("Loading the main screen failed:", e),
      );
    }
    useDataStore
      .getState()
      .loadData()
      .then(() => {
        if (live && useSettingsStore.getState().settings.restore_tabs) {
          useTabStore.getState().restoreTabs(useDataStore.getState().sessions);
        }
      });
    // A data file that could not be read was kept aside: say where, so nobody takes the
    // emptier vault for lost data and overwrites the evidence. The vault's own repairs come
    // here too when no password screen showed them.
    take_store_notices()
      .then(async (notices) => {
        for (const text of notices ?? []) await message(text, { title: "Saved data repaired", kind: "warning" });
      })
      .catch(() => {});
    void restoreAiConfig();
    const stop = startLockPoll(() => {
      keyboardUnder.current = document.activeElement;
      setPhase("unlock");
    });
    return () => {
      live = false;
      stop();
    };
  }, [phase]);

  let view;
  if (phase === "checking") {
    view = <LoadingView />;
  } else if (phase === "setup" || phase === "unlock") {
    view = (
      <MasterPasswordScreen
        key={phase}
        mode={phase}
        notices={lockNotices}
        overWork={covered}
        onUnlocked={() => setPhase("ready")}
        onReset={() => setPhase("setup")}
      />
    );
  } else if (!mainUp) {
    view = <LoadingView withText />;
  }
  let main = null;
  if (kept && screen) {
    const { HostKeyDialog, MainLayout, SettingsDialog, ShortcutsDialog } = screen;
    main = (
      <div className="app-main" ref={mainRef} hidden={covered} aria-hidden={covered || undefined}>
        <MainLayout left={left} right={right} />
        {showSettings && <SettingsDialog />}
        {showShortcuts && <ShortcutsDialog onClose={() => setShowShortcuts(false)} />}
        {hostKeyPrompt && (
          <HostKeyDialog
            key={`${hostKeyPrompt.receivedAt}:${hostKeyPrompt.prompt.fingerprint}`}
            event={hostKeyPrompt.prompt}
            onDone={() => useHostKeyQueue.getState().answered(hostKeyPrompt.prompt)}
          />
        )}
      </div>
    );
  }
  return (
    <div className="app-root">
      {main}
      {view}
      <PageDrops />
    </div>
  );
}
