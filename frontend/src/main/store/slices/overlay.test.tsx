import { act } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import { installFakeBridge } from "../../../test/fakeBridge";
import { answerMountCommands } from "../../../test/fixtures";
import { mountStore } from "../../../test/renderPage";

describe("overlay actions", () => {
  test("updateOverlay lays the patch over the whole configuration", async () => {
    const fake = answerMountCommands(installFakeBridge());
    fake.on("overlay_config_set", (a) => ({ ...a.config, fontSize: Math.min(48, a.config.fontSize) }));
    const { store } = await mountStore(fake);
    await act(() => store.current.updateOverlay({ fontSize: 99 }));
    const sent = fake.argsOf("overlay_config_set")[0] as { config: Record<string, unknown> };
    expect(Object.keys(sent.config)).toHaveLength(9);
    expect(store.current.overlayCfg?.fontSize).toBe(48);
  });
});
