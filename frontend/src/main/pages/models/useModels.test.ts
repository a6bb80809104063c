import { act, renderHook } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import type { ModelsList } from "../../../shared";
import { installFakeBridge } from "../../../test/fakeBridge";
import { useModels } from "./useModels";

const flush = () => act(async () => {});
const empty: ModelsList = { asr: [], mt: [], job: null, userRoot: null };

describe("useModels", () => {
  test("live: the progress subscription goes out before the first read; plain: no subscription", async () => {
    const fake = installFakeBridge().on("models_list", empty);
    const live = renderHook(() => useModels(true));
    await flush();
    expect(fake.sent).toEqual(["listen models://progress", "models_list"]);
    live.unmount();

    const plain = renderHook(() => useModels());
    await flush();
    expect(fake.listenerCount()).toBe(0);
    expect(plain.result.current.list).toEqual(empty);
  });
});
