import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ReplaceDialog } from "./ReplaceDialog";

describe("ReplaceDialog", () => {
  it("takes one answer per question: a double click on Replace does not answer the next name", () => {
    const onAnswer = vi.fn();
    const first = { name: "a.txt", folder: "/srv", more: 1 };
    const { rerender } = render(<ReplaceDialog question={first} onAnswer={onAnswer} />);
    const replace = () => screen.getByRole("button", { name: "Replace" });
    fireEvent.click(replace());
    // The question still shows when the second click of a double click lands.
    rerender(<ReplaceDialog question={first} onAnswer={onAnswer} />);
    fireEvent.click(replace());
    expect(onAnswer.mock.calls).toEqual([["replace", false]]);
    rerender(<ReplaceDialog question={{ name: "b.txt", folder: "/srv", more: 0 }} onAnswer={onAnswer} />);
    fireEvent.click(screen.getByRole("button", { name: "Skip" }));
    expect(onAnswer.mock.calls).toEqual([
      ["replace", false],
      ["skip", false],
    ]);
  });
});
