import { Mark } from "../shell/Mark";
import { PermissionPanel } from "../pages/PermissionPanel";
import { useStore } from "../store";
import { Button, DragStrip } from "../ui";

/** The first-run screen; either button finishes onboarding for good. */
export function Onboarding() {
  const { info, completeOnboarding } = useStore();
  const finish = () => void completeOnboarding();
  return (
    <div className="flex h-full flex-col bg-surface-0">
      <DragStrip />
      <div className="min-h-0 flex-1 overflow-y-auto px-6 pb-10">
        <div className="mx-auto flex max-w-[28rem] flex-col gap-6">
          <header className="mt-6 flex flex-col items-center gap-3 text-center">
            <Mark className="h-16 w-16 text-ink-0" />
            <h1 className="text-xl font-semibold text-ink-0">欢迎使用 {info?.name ?? "Quillmere"}</h1>
            <p className="text-sm text-ink-1">请先确认系统权限</p>
          </header>
          <PermissionPanel />
          <div className="flex items-center justify-between">
            <Button onClick={finish}>稍后再说</Button>
            <Button variant="cta" onClick={finish}>
              开始使用
            </Button>
          </div>
          <p className="text-center text-[0.7rem] text-ink-2">跳过之后可在「权限」页复查。</p>
        </div>
      </div>
    </div>
  );
}
