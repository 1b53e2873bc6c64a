// Every local-storage key the page uses. No secret is ever kept under any of them.
export const STORAGE_KEYS = {
  settings: "keldarion-settings",
  openTabs: "keldarion-open-tabs",
  sftpView: "keldarion-sftp-view",
  sidebarWidth: "keldarion-sidebar-width",
  sidebarCollapsed: "keldarion-sidebar-width-collapsed",
  sftpWidth: "keldarion-sftp-width",
  sftpCollapsed: "keldarion-sftp-width-collapsed",
} as const;

/** Local storage can be missing or throw (quota, privacy mode); callers never stop for that. */
export function storageGet(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storageSet(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* ignored: the page works without persistence */
  }
}

export function storageRemove(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    /* ignored */
  }
}
