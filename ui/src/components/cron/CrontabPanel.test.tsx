import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);

import { currentStakes } from "../../lib/closeQuestion";
import type { CronEntry, CrontabList } from "../../lib/types";
import { useTabStore } from "../../stores/tabStore";
import { callsOf, commands, resetShell } from "../../test/fakeShell";
import { session } from "../../test/fixtures";
import { CrontabPanel } from "./CrontabPanel";

const job = (raw_line: string, schedule: string, command: string, description: string, enabled = true): CronEntry => ({
  enabled,
  raw_line,
  schedule,
  command,
  description,
  is_comment: false,
});
const verbatim = (raw_line: string): CronEntry => ({
  enabled: false,
  raw_line,
  schedule: "",
  command: "",
  description: "",
  is_comment: true,
});

// As the back end lists a crontab with a blank line, a tabbed job and a disabled job.
const RAW = "# nightly jobs\n\n0\t5 * * *   /opt/backup.sh\n##0 5 * * * x\n0 9-17 * * 1-5 report\n@reboot start.sh";
const LISTING: CrontabList = {
  raw_text: RAW,
  entries: [
    verbatim("# nightly jobs"),
    job("0\t5 * * *   /opt/backup.sh", "0 5 * * *", "/opt/backup.sh", "Every day at 5:00 AM"),
    job("##0 5 * * * x", "0 5 * * *", "x", "Every day at 5:00 AM", false),
    job("0 9-17 * * 1-5 report", "0 9-17 * * 1-5", "report", "Hourly 9 AM – 5 PM, Mon–Fri"),
    job("@reboot start.sh", "@reboot", "start.sh", "At reboot"),
  ],
};

async function mount(listing: CrontabList = LISTING) {
  commands.set("crontab_list", () => structuredClone(listing));
  const view = render(<CrontabPanel tabId="t1" />);
  await act(async () => {});
  return view;
}

const cards = () => [...document.querySelectorAll<HTMLElement>(".crontab-card")];
const commandInputs = () => screen.getAllByPlaceholderText("/path/to/command --flags") as HTMLInputElement[];
const viewButton = (name: string) =>
  [...document.querySelectorAll<HTMLElement>(".crontab-view-btn")].find((b) => b.textContent === name)!;
const saved = () => callsOf("crontab_save").map((c) => c.content as string);

describe("CrontabPanel", () => {
  beforeEach(() => {
    resetShell();
    useTabStore.setState({ tabs: [], activeTabId: null });
  });

  it("saves the cards as one line per entry, dropping blank lines and respacing jobs", async () => {
    await mount();
    expect(document.querySelector(".crontab-count-badge")!.textContent).toBe("4");
    expect(cards()[2].querySelector(".crontab-card-desc")!.textContent).toBe("Hourly 9 AM – 5 PM, Mon–Fri");
    fireEvent.change(commandInputs()[0], { target: { value: "/opt/backup.sh --full" } });
    fireEvent.click(screen.getByText("Save"));
    await act(async () => {});
    expect(saved()).toEqual([
      "# nightly jobs\n0 5 * * * /opt/backup.sh --full\n# 0 5 * * * x\n0 9-17 * * 1-5 report\n@reboot start.sh\n",
    ]);
    // A good save reloads from the host.
    expect(callsOf("crontab_list")).toHaveLength(2);
  });

  it("holds unsaved edits of either view at stake for the window's close until saved or reloaded", async () => {
    const { unmount } = await mount();
    const stake = ["Unsaved changes to the crontab"];
    expect(currentStakes()).toEqual([]);
    fireEvent.change(commandInputs()[0], { target: { value: "/opt/backup.sh --full" } });
    expect(currentStakes()).toEqual(stake);
    fireEvent.click(screen.getByText("Save"));
    await act(async () => {});
    expect(currentStakes()).toEqual([]);

    fireEvent.click(viewButton("Raw"));
    fireEvent.change(document.querySelector(".crontab-raw-editor")!, { target: { value: "0 1 * * * a\n" } });
    expect(currentStakes()).toEqual(stake);
    // Refresh asks before it throws the edits away: Cancel keeps them, the question's Refresh reloads.
    fireEvent.click(screen.getByTitle("Refresh"));
    const question = screen.getByRole("alertdialog", { name: "Discard unsaved changes?" });
    expect(question.textContent).toContain("Refreshing loads the crontab from the host and discards them");
    fireEvent.click(within(question).getByRole("button", { name: "Cancel" }));
    expect(callsOf("crontab_list")).toHaveLength(2);
    expect(currentStakes()).toEqual(stake);
    fireEvent.click(screen.getByTitle("Refresh"));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Refresh" }));
    await act(async () => {});
    expect(callsOf("crontab_list")).toHaveLength(3);
    expect(currentStakes()).toEqual([]);
    // With nothing unsaved it reloads at once.
    fireEvent.click(screen.getByTitle("Refresh"));
    await act(async () => {});
    expect(callsOf("crontab_list")).toHaveLength(4);
    fireEvent.change(document.querySelector(".crontab-raw-editor")!, { target: { value: "" } });
    unmount();
    expect(currentStakes()).toEqual([]);
  });

  it("keeps an edit made while a save runs, unsaved, over the listing the save reloads", async () => {
    await mount();
    let answer: (v: unknown) => void = () => {};
    commands.set("crontab_save", () => new Promise((resolve) => (answer = resolve)));
    fireEvent.change(commandInputs()[0], { target: { value: "/opt/backup.sh --full" } });
    fireEvent.click(screen.getByText("Save"));
    fireEvent.change(commandInputs()[1], { target: { value: "x --later" } });
    const afterSave = "0 5 * * * /opt/backup.sh --full\n";
    commands.set("crontab_list", () => ({ raw_text: afterSave, entries: [] }));
    await act(async () => answer(null));
    expect(callsOf("crontab_list")).toHaveLength(2);
    expect(commandInputs()[1].value).toBe("x --later");
    expect(currentStakes()).toEqual(["Unsaved changes to the crontab"]);
    // The next save goes over the crontab as the first one left it.
    fireEvent.click(screen.getByText("Save"));
    await act(async () => answer(null));
    expect(callsOf("crontab_save")[1].expected).toBe(afterSave);
  });

  it("sends the raw text with its last line ended, and an empty text as it is", async () => {
    await mount();
    fireEvent.click(viewButton("Raw"));
    const editor = document.querySelector<HTMLTextAreaElement>(".crontab-raw-editor")!;
    expect(editor.value).toBe(RAW);
    for (const text of ["0 1 * * * a", "0 1 * * * a\n", ""]) {
      fireEvent.change(editor, { target: { value: text } });
      fireEvent.click(screen.getByText("Save"));
      await act(async () => {});
      fireEvent.click(viewButton("Raw"));
    }
    expect(saved()).toEqual(["0 1 * * * a\n", "0 1 * * * a\n", ""]);
  });

  it("keeps each card's schedule mode with its entry when a card above is removed", async () => {
    await mount();
    const modeOf = (card: HTMLElement) => card.querySelector(".cron-dow-pill--active")!.textContent;
    fireEvent.click(within(cards()[0]).getByText("Raw"));
    fireEvent.click(cards()[0].querySelector(".crontab-card-delete")!);
    expect(cards()[0].querySelector(".crontab-card-cron-raw")!.textContent).toBe("cron: 0 5 * * *");
    expect(cards().map(modeOf)).toEqual(["Builder", "Builder", "Builder"]);
  });

  it("keeps the edits and shows the server's text when a save is refused", async () => {
    await mount();
    commands.set("crontab_save", () => Promise.reject('"-":1: bad minute\nerrors in crontab file, can\'t install.'));
    fireEvent.change(commandInputs()[1], { target: { value: "y" } });
    fireEvent.click(screen.getByText("Save"));
    await act(async () => {});
    expect(screen.getByRole("alert").textContent).toContain("bad minute");
    expect(commandInputs()[1].value).toBe("y");
    expect((screen.getByText("Save") as HTMLButtonElement).disabled).toBe(false);
    expect(callsOf("crontab_list")).toHaveLength(1);
  });

  it("asks when the crontab changed on the server since it was loaded: Overwrite or Reload", async () => {
    for (const answer of ["Overwrite", "Reload"]) {
      resetShell();
      const view = await mount();
      let refuse = true;
      commands.set("crontab_save", () =>
        refuse ? Promise.reject("CRONTAB_CONFLICT: The crontab changed on the server since it was loaded") : null,
      );
      fireEvent.change(commandInputs()[1], { target: { value: "y" } });
      fireEvent.click(screen.getByText("Save"));
      await act(async () => {});
      // The save carried the crontab as loaded, for the back end to compare.
      expect(callsOf("crontab_save").map((c) => c.expected)).toEqual([RAW]);
      const bar = screen.getByRole("alert");
      expect(bar.textContent).toContain("The crontab changed on the server since it was loaded");
      expect(commandInputs()[1].value).toBe("y");
      refuse = false;
      fireEvent.click(within(bar).getByText(answer));
      await act(async () => {});
      expect(screen.queryByRole("alert")).toBeNull();
      if (answer === "Overwrite") {
        expect(callsOf("crontab_save").map((c) => c.expected)).toEqual([RAW, null]);
        expect((callsOf("crontab_save")[1].content as string).split("\n")[2]).toBe("# 0 5 * * * y");
      } else {
        expect(callsOf("crontab_save")).toHaveLength(1);
        expect(commandInputs()[1].value).toBe("x");
      }
      expect(callsOf("crontab_list")).toHaveLength(2);
      view.unmount();
    }
  });

  it("offers Overwrite alone when the server cannot check for a newer crontab", async () => {
    await mount();
    const why =
      "Cannot check whether the crontab changed since it was loaded: the server has none of sha256sum, shasum or cksum";
    commands.set("crontab_save", () => Promise.reject(`CRONTAB_UNCHECKED: ${why}`));
    fireEvent.change(commandInputs()[1], { target: { value: "y" } });
    fireEvent.click(screen.getByText("Save"));
    await act(async () => {});
    const bar = screen.getByRole("alert");
    expect(bar.firstChild!.textContent).toBe(why);
    expect(within(bar).queryByText("Reload")).toBeNull();
    commands.set("crontab_save", () => null);
    fireEvent.click(within(bar).getByText("Overwrite"));
    await act(async () => {});
    expect(callsOf("crontab_save").map((c) => c.expected)).toEqual([RAW, null]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("says a tab without its connection is not connected and keeps its edits, unsaved, until it is back", async () => {
    const tabId = useTabStore.getState().openTab(session("s1"));
    commands.set("crontab_list", () => Promise.reject(`No SSH connection for tab ${tabId}`));
    render(<CrontabPanel tabId={tabId} />);
    await act(async () => {});
    expect(screen.getByText("Not connected")).toBeTruthy();
    act(() => useTabStore.getState().updateTabStatus(tabId, "connected"));
    commands.set("crontab_list", () => structuredClone(LISTING));
    fireEvent.click(screen.getByText("Retry"));
    await act(async () => {});

    fireEvent.change(commandInputs()[1], { target: { value: "y" } });
    act(() => useTabStore.getState().updateTabStatus(tabId, "disconnected"));
    const save = screen.getByText<HTMLButtonElement>("Save");
    const refresh = document.querySelector<HTMLButtonElement>(".crontab-icon-btn")!;
    for (const b of [refresh, save]) expect([b.disabled, b.title]).toEqual([true, "Not connected"]);
    expect(commandInputs()[1].value).toBe("y");
    expect(currentStakes()).toEqual(["Unsaved changes to the crontab (Server s1)"]);

    act(() => useTabStore.getState().updateTabStatus(tabId, "connected"));
    expect(save.disabled).toBe(false);
    fireEvent.click(save);
    await act(async () => {});
    expect(saved()[0].split("\n")[2]).toBe("# 0 5 * * * y");
  });

  it("asks before leaving raw view with edits made in either view; Continue reloads", async () => {
    await mount();
    fireEvent.change(commandInputs()[0], { target: { value: "edited" } });
    fireEvent.click(viewButton("Raw"));
    const editor = document.querySelector<HTMLTextAreaElement>(".crontab-raw-editor")!;
    expect(editor.value.split("\n")[1]).toBe("0 5 * * * edited");

    fireEvent.click(viewButton("Cards"));
    const dialog = screen.getByRole("alertdialog");
    expect(within(dialog).getByText("Discard unsaved changes?")).toBeTruthy();
    fireEvent.click(within(dialog).getByText("Cancel"));
    expect(document.querySelector(".crontab-raw-editor")).toBeTruthy();

    fireEvent.click(viewButton("Cards"));
    fireEvent.click(screen.getByText("Continue"));
    await act(async () => {});
    expect(callsOf("crontab_list")).toHaveLength(2);
    expect(commandInputs()[0].value).toBe("/opt/backup.sh");
  });

  it("adds an entry at the end, clearing the search, and focuses its command", async () => {
    await mount();
    fireEvent.change(screen.getByPlaceholderText("Search cron jobs..."), { target: { value: "REPORT" } });
    expect(cards()).toHaveLength(1);
    expect(screen.getByText("1 match")).toBeTruthy();
    fireEvent.click(screen.getByText("Add Entry"));
    await act(async () => {});
    expect((screen.getByPlaceholderText("Search cron jobs...") as HTMLInputElement).value).toBe("");
    const inputs = commandInputs();
    expect(inputs).toHaveLength(5);
    expect(document.activeElement).toBe(inputs[4]);
    expect(cards()[4].querySelector(".crontab-card-desc")!.textContent).toBe("Every hour");
    expect(document.querySelector(".crontab-count-badge")!.textContent).toBe("5");
    fireEvent.click(screen.getByText("Save"));
    await act(async () => {});
    expect(saved()[0].endsWith("@reboot start.sh\n0 * * * * \n")).toBe(true);
  });

  it("searches commands, descriptions, schedules and verbatim lines", async () => {
    await mount();
    const search = (q: string) => {
      fireEvent.change(screen.getByPlaceholderText("Search cron jobs..."), { target: { value: q } });
      return document.querySelectorAll(".crontab-card, .crontab-comment-row").length;
    };
    expect(search("NIGHTLY")).toBe(1);
    expect(search("every day")).toBe(2);
    expect(search("9-17")).toBe(1);
    expect(search("   ")).toBe(5);
    expect(screen.getByText("5 matches")).toBeTruthy();
  });

  it("shows @reboot by name in the builder; a field change rewrites a schedule and retitles the card", async () => {
    await mount();
    // Minute 0 and hour 0 would read as midnight.
    const reboot = cards()[3];
    expect(within(reboot).queryByPlaceholderText("0-59 or *")).toBeNull();
    expect(reboot.querySelector(".cron-sched-named-word")!.textContent).toBe("@reboot");
    fireEvent.click(within(reboot).getByText("Raw"));
    fireEvent.change(within(reboot).getByLabelText("Schedule"), { target: { value: "@daily" } });
    fireEvent.click(within(reboot).getByText("Builder"));
    const minute = within(reboot).getByPlaceholderText("0-59 or *") as HTMLInputElement;
    expect(minute.value).toBe("0");
    fireEvent.change(minute, { target: { value: "5" } });
    expect(reboot.querySelector(".crontab-card-cron-raw")!.textContent).toBe("cron: 5 0 * * *");
    expect(reboot.querySelector(".crontab-card-desc")!.textContent).toBe("Every day at 12:05 AM");

    const hourly = cards()[2];
    fireEvent.click(within(hourly).getByText("Wed"));
    expect(hourly.querySelector(".crontab-card-cron-raw")!.textContent).toBe("cron: 0 9-17 * * 1,3");
    fireEvent.click(within(hourly).getByText("Wed"));
    fireEvent.click(within(hourly).getByText("Mon"));
    expect(hourly.querySelector(".crontab-card-cron-raw")!.textContent).toBe("cron: 0 9-17 * * *");
  });

  it("opens a card's editor from its title, a button the keyboard reaches", async () => {
    await mount();
    const title = cards()[2].querySelector(".crontab-card-desc")!;
    expect(screen.getByRole("button", { name: "Hourly 9 AM – 5 PM, Mon–Fri" })).toBe(title);
    fireEvent.click(title);
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
  });

  it("edits a job in the dialog; Cancel changes nothing", async () => {
    await mount();
    fireEvent.click(cards()[0].querySelector(".crontab-card-desc")!);
    let dialog = screen.getByRole("dialog");
    const expr = within(dialog).getByPlaceholderText("* * * * *") as HTMLInputElement;
    fireEvent.change(expr, { target: { value: "" } });
    expect((within(dialog).getByText("Save") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(dialog).getByText("Cancel"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect((screen.getByText("Save") as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(cards()[0].querySelector(".crontab-card-desc")!);
    dialog = screen.getByRole("dialog");
    fireEvent.change(within(dialog).getByPlaceholderText("* * * * *"), { target: { value: "0 9-17 * * 1-5" } });
    expect(within(dialog).getAllByText("Hourly 9 AM–5 PM, Mon–Fri").length).toBeGreaterThan(0);
    fireEvent.click(within(dialog).getByRole("switch"));
    expect(within(dialog).getByText("Disabled")).toBeTruthy();
    fireEvent.click(within(dialog).getByText("Save"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(cards()[0].className).toContain("crontab-card--disabled");
    expect(cards()[0].querySelector(".crontab-card-desc")!.textContent).toBe("Hourly 9 AM–5 PM, Mon–Fri");
  });

  it("offers the first job on an empty crontab and shows a failed first load with Retry", async () => {
    commands.set("crontab_list", () => Promise.reject("No SSH connection for tab t1"));
    render(<CrontabPanel tabId="t1" />);
    await act(async () => {});
    expect(screen.getByText("No SSH connection for tab t1")).toBeTruthy();
    commands.set("crontab_list", () => ({ entries: [], raw_text: "" }));
    fireEvent.click(screen.getByText("Retry"));
    await act(async () => {});
    expect(screen.getByText("No cron jobs configured")).toBeTruthy();
    expect(document.querySelector(".crontab-count-badge")!.textContent).toBe("0");
    fireEvent.click(screen.getByText("Add your first cron job"));
    await act(async () => {});
    expect(cards()).toHaveLength(1);
    fireEvent.click(cards()[0].querySelector(".crontab-card-delete")!);
    // Removed all cards of a listing that was empty: the empty state again.
    expect(screen.getByText("No cron jobs configured")).toBeTruthy();
  });
});
