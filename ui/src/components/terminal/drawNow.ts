// The emulator draws what it parsed at the next animation frame. This web view paints a change
// of the page without waiting for that frame, so a key's echo drawn at once reaches the screen
// about half a frame sooner on average, and up to a whole frame. The emulator has no public call
// for it: this reaches its frame scheduler, and does nothing where that is not found. The
// emulator's exact version is pinned in package.json; drawNow.test.ts fails if the scheduler moves.
import type { Terminal } from "@xterm/xterm";

interface FrameScheduler {
  _animationFrame?: number;
  _innerRefresh?: () => void;
}

function schedulerOf(term: Terminal): FrameScheduler | undefined {
  const core = (term as unknown as { _core?: { _renderService?: { _renderDebouncer?: FrameScheduler } } })._core;
  return core?._renderService?._renderDebouncer;
}

/** Draws the rows waiting for the next frame now; false when none were waiting. */
export function drawNow(term: Terminal): boolean {
  const scheduler = schedulerOf(term);
  const frame = scheduler?._animationFrame;
  if (!scheduler || frame === undefined || typeof scheduler._innerRefresh !== "function") return false;
  (term.element?.ownerDocument.defaultView ?? window).cancelAnimationFrame(frame);
  scheduler._innerRefresh();
  return true;
}
