import { act, renderHook } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import { installFakeBridge } from "../test/fakeBridge";
import { useBridgeEvent } from "./useBridgeEvent";

const flush = () => act(async () => {});

describe("useBridgeEvent", () => {
  test("follows `active`, calls the latest handler without subscribing again, releases on unmount", async () => {
    const fake = installFakeBridge();
    const seen: string[] = [];
    const { rerender, unmount } = renderHook(
      ({ tag, active }) => useBridgeEvent("transcript://level", (rms) => seen.push(`${tag}${rms}`), active),
      { initialProps: { tag: "a", active: false } },
    );
    await flush();
    expect(fake.listenerCount()).toBe(0);

    rerender({ tag: "a", active: true });
    await flush();
    act(() => fake.emit("transcript://level", 1));
    rerender({ tag: "b", active: true });
    await flush();
    expect(fake.listenerCount("transcript://level")).toBe(1);
    act(() => fake.emit("transcript://level", 2));

    rerender({ tag: "b", active: false });
    await flush();
    expect(fake.listenerCount()).toBe(0);
    act(() => fake.emit("transcript://level", 3));

    rerender({ tag: "c", active: true });
    await flush();
    unmount();
    expect(fake.listenerCount()).toBe(0);
    expect(seen).toEqual(["a1", "b2"]);
  });

  test("a subscription confirmed after the unmount is released and delivers nothing", async () => {
    const fake = installFakeBridge();
    let confirm!: () => void;
    const listen = fake.listen.bind(fake);
    fake.listen = (event, handler) =>
      new Promise((resolve) => {
        confirm = () => resolve(listen(event, handler));
      });
    const seen: number[] = [];
    const { unmount } = renderHook(() => useBridgeEvent("transcript://level", (rms) => seen.push(rms)));
    await flush();
    unmount();
    await act(async () => confirm());
    await flush();
    act(() => fake.emit("transcript://level", 1));
    expect(seen).toEqual([]);
    expect(fake.listenerCount()).toBe(0);
  });

  test("a refused subscription is silent", async () => {
    const fake = installFakeBridge();
    fake.failListen.add("transcript://level");
    renderHook(() => useBridgeEvent("transcript://level", () => {}));
    await flush();
    expect(fake.listenerCount()).toBe(0);
  });
});
