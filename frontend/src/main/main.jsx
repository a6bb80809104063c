import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import {
  MicrophoneIcon,
  SpeakerWaveIcon,
  ShieldCheckIcon,
  LanguageIcon,
  WindowIcon,
  Cog6ToothIcon,
  CpuChipIcon,
  InformationCircleIcon,
} from "@heroicons/react/24/outline";
import { useTaskStatus } from "../shared/index.js";

const PAGES = [
  { id: "transcribe", label: "转写", Icon: MicrophoneIcon },
  { id: "audio", label: "音频", Icon: SpeakerWaveIcon },
  { id: "permissions", label: "权限", Icon: ShieldCheckIcon },
  { id: "translate", label: "翻译", Icon: LanguageIcon },
  { id: "overlay", label: "悬浮窗", Icon: WindowIcon },
  { id: "general", label: "通用", Icon: Cog6ToothIcon },
  { id: "models", label: "模型", Icon: CpuChipIcon },
  { id: "about", label: "关于", Icon: InformationCircleIcon },
];

function Sidebar({ current, onSelect }) {
  return (
    <nav className="flex w-52 shrink-0 flex-col gap-1 border-r border-border-subtle bg-surface-sidebar p-3">
      <div className="mb-3 flex items-center gap-2 px-2 py-1">
        <div data-qm-mark className="size-7 rounded-ctl bg-accent" />
        <span className="text-sm font-semibold text-ink-0">Quillmere 岚记</span>
      </div>
      {PAGES.map(({ id, label, Icon }) => (
        <button
          key={id}
          type="button"
          onClick={() => onSelect(id)}
          className={
            "flex items-center gap-2 rounded-ctl px-2 py-1.5 text-left text-sm " +
            (current === id ? "bg-surface-selected text-ink-0" : "text-ink-1 hover:bg-surface-2")
          }
        >
          <Icon className="size-4" strokeWidth={1.5} aria-hidden="true" />
          {label}
        </button>
      ))}
    </nav>
  );
}

function AppRoot() {
  const [page, setPage] = useState("transcribe");
  const status = useTaskStatus();
  const current = PAGES.find((p) => p.id === page);
  return (
    <div className="flex h-full">
      <Sidebar current={page} onSelect={setPage} />
      <main className="flex-1 overflow-auto p-6">
        <h2 className="text-base font-semibold text-ink-0">{current.label}</h2>
        <p className="mt-4 text-sm text-ink-2">此页面尚在建设中。</p>
        <p className="mt-2 text-xs text-ink-2" data-qm-status={status}>
          状态：{status}
        </p>
      </main>
    </div>
  );
}

createRoot(document.getElementById("root")).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
