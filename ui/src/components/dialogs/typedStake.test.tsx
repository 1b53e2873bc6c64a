import { act, fireEvent, render } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);

import { TabScope } from "../../hooks/tabScope";
import { currentStakes, stakesOfTab } from "../../lib/closeQuestion";
import { useTabStore } from "../../stores/tabStore";
import { resetShell } from "../../test/fakeShell";
import { session } from "../../test/fixtures";
import { Dialog } from "./Dialog";
import { useTypedInput } from "./typedInput";

beforeEach(() => {
  resetShell();
  useTabStore.setState({ tabs: [], activeTabId: null });
});

function Form({ title, part = false }: { title: string; part?: boolean }) {
  const [text, setText] = useState("");
  return (
    <Dialog titleId="t" title={title} onClose={() => {}} typedInput={!part && text !== ""}>
      <input aria-label="field" value={text} onChange={(e) => setText(e.target.value)} />
      {part && <Part typed={text !== ""} />}
    </Dialog>
  );
}

function Part({ typed }: { typed: boolean }) {
  useTypedInput(typed);
  return null;
}

it.each([
  ["the dialog's own flag", false],
  ["a part of the dialog", true],
])("a dialog's typed input (%s) is at stake for the window while typed, and for its tab only", (_, part) => {
  const tabId = useTabStore.getState().openTab(session("a", { name: "srv" }));
  const { getByLabelText, unmount } = render(
    <>
      <Form title="New Session" part={part} />
      <TabScope.Provider value={tabId}>
        <Form title="Enter SSH Password" part={part} />
      </TabScope.Provider>
    </>,
  );
  expect(currentStakes()).toEqual([]);
  const [outside, inTab] = document.querySelectorAll<HTMLInputElement>('input[aria-label="field"]');
  fireEvent.change(outside, { target: { value: "web-1" } });
  fireEvent.change(inTab, { target: { value: "secret" } });
  expect(currentStakes()).toEqual(['What you typed in "New Session"', 'What you typed in "Enter SSH Password" (srv)']);
  expect(stakesOfTab(tabId)).toEqual(['What you typed in "Enter SSH Password" (srv)']);
  fireEvent.change(outside, { target: { value: "" } });
  expect(currentStakes()).toEqual(['What you typed in "Enter SSH Password" (srv)']);
  act(() => unmount());
  expect(currentStakes()).toEqual([]);
  expect(getByLabelText).toBeTruthy();
});
