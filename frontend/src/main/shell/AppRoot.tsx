import { useLayoutEffect } from "react";
import { reportFirstPaint } from "../../shared";
import { Onboarding } from "../welcome/Onboarding";
import { StoreProvider, useStore } from "../store";
import { DragStrip } from "../ui";
import { MainLayout } from "./MainLayout";

function RootSwitch() {
  const { prefsReady, onboardingDone } = useStore();
  // The first meaningful paint: the welcome screen or the main layout, drawn
  // once the preferences were read (the loading shell does not count). Asked
  // for before the browser paints, so the frame reported is the one that
  // draws it, not the frame after.
  useLayoutEffect(() => (prefsReady ? reportFirstPaint() : undefined), [prefsReady]);
  if (!prefsReady) {
    return (
      <div className="flex h-full">
        <div className="flex flex-1 flex-col bg-surface-0">
          <DragStrip />
        </div>
      </div>
    );
  }
  return onboardingDone ? <MainLayout /> : <Onboarding />;
}

export function AppRoot() {
  return (
    <StoreProvider>
      <RootSwitch />
    </StoreProvider>
  );
}
