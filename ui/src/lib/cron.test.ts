import { describe, expect, it } from "vitest";
import fixture from "../../../tests/fixtures/cron_descriptions.json";
import { describeCron, joinCronFields, parseCronFields, parseDayList, serializeCrontab, toggleDay } from "./cron";
import type { CronEntry } from "./types";

describe("describeCron", () => {
  it.each(fixture.cases.map((c) => [c.schedule, c.page]))("%j reads %j", (schedule, text) => {
    expect(describeCron(schedule)).toBe(text);
  });
});

describe("schedule fields", () => {
  it.each([
    ["0 5 * * *", "0 5 * * *"],
    ["  */5\t1-3  * *  1,2 ", "*/5 1-3 * * 1,2"],
    ["@reboot", "0 0 * * *"],
    ["@annually", "0 0 1 1 *"],
    ["@weekly", "0 0 * * 0"],
    ["@hourly", "0 * * * *"],
    ["@every5m", "* * * * *"],
    ["@daily extra", "* * * * *"],
    ["0 5 * *", "* * * * *"],
    ["", "* * * * *"],
  ])("%j is read as %j", (schedule, joined) => {
    expect(joinCronFields(parseCronFields(schedule))).toBe(joined);
  });

  it("rewrites a shortcut as five fields at the first change", () => {
    expect(joinCronFields({ ...parseCronFields("@reboot"), minute: "5" })).toBe("5 0 * * *");
  });
});

describe("day lists", () => {
  it.each([
    ["*", []],
    ["1,3,5", [1, 3, 5]],
    ["1-5", [1]],
    [" 2x, ,x3,7", [2, 7]],
    ["0,0", [0, 0]],
    ["-1,2", [2]],
    ["+3, 4", [4]],
  ])("%j gives %j", (field, days) => {
    expect(parseDayList(field)).toEqual(days);
  });

  it.each([
    ["*", 1, "1"],
    ["1", 3, "1,3"],
    ["1-5", 3, "1,3"],
    ["3,1", 0, "0,1,3"],
    ["1", 1, "*"],
    ["1,1,3", 1, "3"],
    ["7", 0, "0,7"],
  ])("%j pressed on %i gives %j", (field, day, next) => {
    expect(toggleDay(field, day)).toBe(next);
  });
});

describe("serializeCrontab", () => {
  const job = (schedule: string, command: string, enabled = true): CronEntry => ({
    enabled,
    raw_line: "",
    schedule,
    command,
    description: "",
    is_comment: false,
  });
  const verbatim = (raw_line: string): CronEntry => ({ ...job("", ""), enabled: false, raw_line, is_comment: true });

  it("writes verbatim lines as received and disabled jobs behind one prefix", () => {
    const entries = [
      verbatim("  # keep   me  "),
      verbatim("MAILTO=admin"),
      { ...job("0 5 * * *", "x", false), raw_line: "##0 5 * * * x" },
      { ...job("0 5 * * *", "cmd arg"), raw_line: "0\t5 * * *   cmd arg" },
      job("@reboot", "start.sh"),
      job("0 * * * *", ""),
    ];
    expect(serializeCrontab(entries)).toBe(
      "  # keep   me  \nMAILTO=admin\n# 0 5 * * * x\n0 5 * * * cmd arg\n@reboot start.sh\n0 * * * * \n",
    );
  });

  it("writes a lone line ending for an empty list", () => {
    expect(serializeCrontab([])).toBe("\n");
  });
});
