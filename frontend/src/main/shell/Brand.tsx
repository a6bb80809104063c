import { useStore } from "../store";
import { Mark } from "./Mark";

export function Brand() {
  const { info } = useStore();
  return (
    <div className="flex min-w-0 items-center gap-2 text-ink-0">
      <Mark className="h-6 w-6 shrink-0" />
      <span className="truncate text-lg font-semibold">{info?.name ?? ""}</span>
    </div>
  );
}
