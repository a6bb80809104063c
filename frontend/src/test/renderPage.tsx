// Renders a main-window page inside the real store, against a fake bridge that
// answers the store's mount commands.
import { act, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { StoreProvider, useStore, type StoreValue } from "../main/store";
import { installFakeBridge, type FakeBridge } from "./fakeBridge";
import { answerMountCommands, prefs } from "./fixtures";
import type { Preferences } from "../shared";

export const flush = () => act(async () => {});

export interface PageHarness {
  fake: FakeBridge;
  /** The store as the page last saw it. */
  store: { current: StoreValue };
  unmount: () => void;
}

/** `setup` may add or replace answers before the store mounts. */
export async function renderPage(
  page: ReactNode,
  setup: (fake: FakeBridge) => void = () => {},
  p: Preferences = prefs(),
): Promise<PageHarness> {
  const fake = answerMountCommands(installFakeBridge(), p);
  setup(fake);
  const store = { current: null as unknown as StoreValue };
  function Probe() {
    store.current = useStore();
    return null;
  }
  const view = render(
    <StoreProvider>
      <Probe />
      {page}
    </StoreProvider>,
  );
  await flush();
  return { fake, store, unmount: view.unmount };
}

/** Mounts the store alone; `fake` is the bridge the test set up beforehand. */
export async function mountStore(_fake: FakeBridge) {
  const store = { current: null as unknown as StoreValue };
  function Probe() {
    store.current = useStore();
    return null;
  }
  const view = render(
    <StoreProvider>
      <Probe />
    </StoreProvider>,
  );
  await flush();
  return { store, ...view };
}

/** Analytics events sent through the shell's track call, as [name, props]. */
export function tracked(fake: FakeBridge) {
  return fake.calls
    .filter((c) => c.cmd === "plugin:aptabase|track_event")
    .map((c) => {
      const a = c.args as { name: string; props?: unknown };
      return a.props === undefined ? [a.name] : [a.name, a.props];
    });
}
