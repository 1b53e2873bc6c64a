import { configure } from "@testing-library/react";
import { afterEach } from "vitest";

// Waits for the page to settle are generous for the same reason as the test time-out.
configure({ asyncUtilTimeout: 10000 });

// A key pressed by a test without its release counts as held; the next test starts with none,
// as a window that lost the keyboard does.
afterEach(() => {
  window.dispatchEvent(new Event("blur"));
});

export {};
