// What the window shows once the vault is open, split from the page's first bundle (see App).
export { HostKeyDialog } from "./dialogs/HostKeyDialog";
export { MainLayout } from "./MainLayout";
export { SettingsDialog } from "./settings/SettingsDialog";
export { ShortcutsDialog } from "./settings/ShortcutsDialog";
