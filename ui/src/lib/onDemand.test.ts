import { describe, expect, it, vi } from "vitest";
import { onDemand } from "./onDemand";

describe("onDemand", () => {
  it("fetches once, keeps the value, and tries again only after a failure", async () => {
    const fetch = vi.fn().mockRejectedValueOnce(new Error("offline")).mockResolvedValue("code");
    const loader = onDemand(fetch);
    expect(loader.value).toBeNull();
    await expect(loader.load()).rejects.toThrow("offline");
    expect(loader.value).toBeNull();
    const first = loader.load();
    expect(loader.load()).toBe(first);
    await expect(first).resolves.toBe("code");
    expect(loader.value).toBe("code");
    expect(fetch).toHaveBeenCalledTimes(2);
  });

  it("a value given at the start is there at once and nothing is fetched", async () => {
    const fetch = vi.fn();
    const loader = onDemand(fetch, 7);
    expect(loader.value).toBe(7);
    await expect(loader.load()).resolves.toBe(7);
    expect(fetch).not.toHaveBeenCalled();
  });
});
