import { Onboarding } from "../welcome/Onboarding";
import { StoreProvider, useStore } from "../store";
import { DragStrip } from "../ui";
import { MainLayout } from "./MainLayout";

function RootSwitch() {
  const { prefsReady, onboardingDone } = useStore();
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
