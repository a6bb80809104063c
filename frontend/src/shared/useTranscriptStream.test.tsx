import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, test } from "vitest";
import { installFakeBridge } from "../test/fakeBridge";
import { segment as seg } from "../test/fixtures";
import { setHidden } from "../test/pageVisibility";
import type { Segment } from "./types";
import { useTranscriptStream } from "./useTranscriptStream";

const view = (list: Segment[]) => list.map((s) => `${s.id}@${s.revision}`);
const flush = () => act(async () => {});

afterEach(() => setHidden(false));

describe("useTranscriptStream", () => {
  test("seeds from the snapshot, then merges live batches", async () => {
    const fake = installFakeBridge().on("session_snapshot", [seg("a", 1), seg("b", 1)]);
    const { result } = renderHook(() => useTranscriptStream());
    await flush();
    // Subscribed before the snapshot is asked for: no batch falls between.
    expect(fake.sent).toEqual(["listen transcript://segments", "session_snapshot"]);
    expect(view(result.current.segments)).toEqual(["a@1", "b@1"]);
    act(() => fake.emit("transcript://segments", [seg("b", 2), seg("c", 1)]));
    expect(view(result.current.segments)).toEqual(["a@1", "b@2", "c@1"]);
  });

  test("a live batch that beats the snapshot keeps the history (merge, snapshot order first)", async () => {
    const fake = installFakeBridge().hold("session_snapshot");
    const { result } = renderHook(() => useTranscriptStream());
    await flush();
    // Newest segments arrive live before the snapshot answers.
    act(() => fake.emit("transcript://segments", [seg("c", 4), seg("d", 1)]));
    await act(async () =>
      fake.settle("session_snapshot", [seg("a", 2), seg("b", 2), seg("c", 3)]),
    );
    expect(view(result.current.segments)).toEqual(["a@2", "b@2", "c@4", "d@1"]);
  });

  test("the snapshot's higher revision wins over an older live one", async () => {
    const fake = installFakeBridge().hold("session_snapshot");
    const { result } = renderHook(() => useTranscriptStream());
    await flush();
    act(() => fake.emit("transcript://segments", [seg("a", 1)]));
    await act(async () => fake.settle("session_snapshot", [seg("a", 7)]));
    expect(view(result.current.segments)).toEqual(["a@7"]);
  });

  test("a clear before the snapshot answers drops the snapshot", async () => {
    const fake = installFakeBridge().hold("session_snapshot");
    const { result } = renderHook(() => useTranscriptStream());
    await flush();
    act(() => fake.emit("transcript://segments", []));
    act(() => fake.emit("transcript://segments", [seg("new", 1)]));
    await act(async () => fake.settle("session_snapshot", [seg("old", 9)]));
    expect(view(result.current.segments)).toEqual(["new@1"]);
  });

  test("an empty batch empties the list; clear() empties only the local list", async () => {
    const fake = installFakeBridge().on("session_snapshot", [seg("a", 1)]);
    const { result } = renderHook(() => useTranscriptStream());
    await flush();
    act(() => fake.emit("transcript://segments", []));
    expect(result.current.segments).toEqual([]);
    act(() => fake.emit("transcript://segments", [seg("b", 1)]));
    act(() => result.current.clear());
    expect(result.current.segments).toEqual([]);
    expect(fake.commands()).toEqual(["session_snapshot"]);
  });

  test("failed snapshot and failed subscription are swallowed", async () => {
    const fake = installFakeBridge().fail("session_snapshot", "boom");
    fake.failListen.add("transcript://segments");
    const { result } = renderHook(() => useTranscriptStream());
    await flush();
    expect(result.current.segments).toEqual([]);
  });

  test("removed before the subscription resolves: released as soon as it resolves", async () => {
    const fake = installFakeBridge().hold("session_snapshot");
    const { unmount } = renderHook(() => useTranscriptStream());
    unmount();
    await flush();
    expect(fake.listenerCount("transcript://segments")).toBe(0);
    // A late snapshot after removal changes nothing and does not throw.
    await act(async () => fake.settle("session_snapshot", [seg("a", 1)]));
  });

  describe("in a hidden window", () => {
    test("hears nothing, keeps its list, and is seeded afresh when shown", async () => {
      let native = [seg("a", 1)];
      const fake = installFakeBridge().on("session_snapshot", () => native);
      const { result } = renderHook(() => useTranscriptStream());
      await flush();
      act(() => setHidden(true));
      expect(fake.listenerCount("transcript://segments")).toBe(0);
      expect(view(result.current.segments)).toEqual(["a@1"]);
      // Cleared and captioned again while nobody looked.
      native = [seg("x", 3), seg("y", 1)];
      act(() => setHidden(false));
      await flush();
      expect(fake.sent).toEqual([
        "listen transcript://segments",
        "session_snapshot",
        "listen transcript://segments",
        "session_snapshot",
      ]);
      expect(view(result.current.segments)).toEqual(["x@3", "y@1"]);
    });

    test("shown again: the old list stays until the snapshot, and batches since showing are kept", async () => {
      const fake = installFakeBridge().on("session_snapshot", [seg("a", 1)]);
      const { result } = renderHook(() => useTranscriptStream());
      await flush();
      act(() => setHidden(true));
      fake.hold("session_snapshot");
      act(() => setHidden(false));
      await flush();
      act(() => fake.emit("transcript://segments", [seg("b", 2), seg("c", 1)]));
      expect(view(result.current.segments)).toEqual(["a@1", "b@2", "c@1"]);
      await act(async () => fake.settle("session_snapshot", [seg("b", 1)]));
      expect(view(result.current.segments)).toEqual(["b@2", "c@1"]);
    });

    test("a page loaded hidden asks nothing until it is shown", async () => {
      const fake = installFakeBridge().on("session_snapshot", [seg("a", 1)]);
      setHidden(true);
      const { result } = renderHook(() => useTranscriptStream());
      await flush();
      expect(fake.sent).toEqual([]);
      act(() => setHidden(false));
      await flush();
      expect(view(result.current.segments)).toEqual(["a@1"]);
    });
  });
});
