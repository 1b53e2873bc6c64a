// A stand-in for the platform module: commands answered from a table, events emitted by hand.
import { vi } from "vitest";

type Handler = (event: { payload: unknown }) => void;
type CommandHandler = (args: Record<string, unknown>) => unknown;

const handlers = new Map<string, Set<Handler>>();
export const commands = new Map<string, CommandHandler>();
export const calls: Array<{ name: string; args: Record<string, unknown> }> = [];

async function invokeImpl(name: string, args: Record<string, unknown> = {}) {
  calls.push({ name, args });
  const handler = commands.get(name);
  return handler ? handler(args) : null;
}

async function listenImpl(name: string, handler: Handler) {
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  const entry: Handler = (e) => handler(e);
  set.add(entry);
  return () => {
    handlers.get(name)?.delete(entry);
  };
}

/** The window's file-drop event, as the shell sends it. */
export const FILE_DROP = "keldarion://file-drop";

async function onFileDropImpl(
  handler: (paths: string[], folders: string[], at: { x: number; y: number } | null) => void,
) {
  return listenImpl(FILE_DROP, (e) => {
    const { paths, folders, x, y } = e.payload as { paths: string[]; folders?: string[]; x?: number; y?: number };
    handler(paths, folders ?? [], x === undefined || y === undefined ? null : { x, y });
  });
}

/** Files dragged over the window (true) or away from it (false), as the shell reports them. */
export const FILE_DRAG = "keldarion://file-drag";

async function onFileDragImpl(handler: (over: boolean) => void) {
  return listenImpl(FILE_DRAG, (e) => handler((e.payload as { over: boolean }).over));
}

export const platformMock = {
  invoke: vi.fn(invokeImpl),
  listen: vi.fn(listenImpl),
  openExternal: vi.fn(async () => {}),
  openDialog: vi.fn(async (_options?: unknown) => null as string | string[] | null),
  saveDialog: vi.fn(async (_options?: unknown) => null as string | null),
  writeTextFile: vi.fn(async () => {}),
  readTextFile: vi.fn(async (_path: string) => ""),
  onFileDrop: vi.fn(onFileDropImpl),
  onFileDrag: vi.fn(onFileDragImpl),
  confirmDialog: vi.fn(async (_text: string, _options?: unknown) => true),
  message: vi.fn(async (_text: string, _options?: unknown) => {}),
  setCloseQuestion: vi.fn(async (_items: string[]) => {}),
  // No byte stream: output comes as events.
  openOutputStream: vi.fn(() => null),
};

/** Files dropped on the window, as the shell reports them. */
/**
 * Files dropped on the window, let go over `on`: by default the Files list on the page (else its
 * closed panel). jsdom lays nothing out, so the drop point names that element while the drop is handled.
 */
export const dropFiles = (paths: string[], folders: string[] = [], on?: Element | null): void => {
  const target =
    on ?? document.querySelector("[data-takes-file-drops]") ?? document.querySelector("[data-files-tab]") ?? null;
  const had = Object.getOwnPropertyDescriptor(document, "elementFromPoint");
  document.elementFromPoint = () => target;
  try {
    emit(FILE_DROP, { paths, folders, x: 1, y: 1 });
  } finally {
    if (had) Object.defineProperty(document, "elementFromPoint", had);
    else delete (document as { elementFromPoint?: unknown }).elementFromPoint;
  }
};

export function emit(name: string, payload: unknown): void {
  for (const handler of [...(handlers.get(name) ?? [])]) handler({ payload });
}

export const listenerCount = (name: string): number => handlers.get(name)?.size ?? 0;

export const callsOf = (name: string) => calls.filter((c) => c.name === name).map((c) => c.args);

export function resetShell(): void {
  handlers.clear();
  commands.clear();
  calls.length = 0;
  platformMock.invoke.mockImplementation(invokeImpl);
  platformMock.listen.mockImplementation(listenImpl);
  platformMock.openExternal.mockImplementation(async () => {});
  platformMock.saveDialog.mockImplementation(async () => null);
  platformMock.writeTextFile.mockImplementation(async () => {});
  platformMock.openDialog.mockImplementation(async () => null);
  platformMock.readTextFile.mockImplementation(async () => "");
  platformMock.onFileDrop.mockImplementation(onFileDropImpl);
  platformMock.confirmDialog.mockImplementation(async () => true);
  platformMock.message.mockReset().mockImplementation(async () => {});
}
