import { describe, expect, it } from "vitest";
import { session } from "../../test/fixtures";
import { sessionsToCsv } from "./csv";

describe("CSV export", () => {
  const folders = [{ id: "f", name: "Prod, EU", parent_id: "p", color: "#58a6ff", sort_order: 0 }];

  it("writes the header and one line per session, without a final line feed", () => {
    const text = sessionsToCsv(
      [
        session("a", { name: "web", host: "w.test", port: 2222, username: "ops", folder_id: "f" }),
        session("b", {
          name: "db",
          host: "d.test",
          username: "pg",
          auth_method: { type: "PrivateKey", path: "~/.ssh/id" },
        }),
      ],
      folders,
    );
    expect(text).toBe(
      'name,host,port,username,auth_type,key_path,folder\nweb,w.test,2222,ops,password,,"Prod, EU"\ndb,d.test,22,pg,key,~/.ssh/id,',
    );
  });

  it.each([
    ["a,b", '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ["two\nlines", '"two\nlines"'],
    ["cr\ronly", "cr\ronly"],
  ])("quotes the name %j as %j", (name, field) => {
    const line = sessionsToCsv([session("a", { name, folder_id: "gone" })], folders)
      .split("\n")
      .slice(1)
      .join("\n");
    expect(line.startsWith(`${field},`)).toBe(true);
    expect(line.endsWith(",password,,")).toBe(true); // a missing folder writes nothing
  });
});
