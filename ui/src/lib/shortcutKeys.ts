// How the page names its shortcuts: a Mac's modifier is Cmd where other systems use Ctrl.

export const pagePlatform = (): string => (typeof navigator === "undefined" ? "" : (navigator.platform ?? ""));

export const isMacPlatform = (platform: string): boolean => platform.toUpperCase().includes("MAC");

/** A menu's hint for the modifier with `key`: "Ctrl+C", or "Cmd+C" on a Mac. */
export const menuShortcut = (key: string, platform: string = pagePlatform()): string =>
  `${isMacPlatform(platform) ? "Cmd" : "Ctrl"}+${key}`;
