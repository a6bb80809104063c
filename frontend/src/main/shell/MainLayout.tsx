import { useState } from "react";
import { useStore } from "../store";
import { DragStrip } from "../ui";
import { BannerStack } from "./BannerStack";
import { Brand } from "./Brand";
import { LevelMeter } from "./LevelMeter";
import { PAGES, type PageId } from "./pages";
import { SessionButton } from "./SessionButton";
import { Sidebar } from "./Sidebar";

export function MainLayout() {
  const s = useStore();
  const [page, setPage] = useState<PageId>("transcribe");
  const capturing = s.status === "capturing";
  const entry = PAGES.find((p) => p.id === page) ?? PAGES[0];
  const openPermissions = () => setPage("permissions");
  return (
    <div className="flex h-full">
      <Sidebar
        items={PAGES}
        current={page}
        onNavigate={setPage}
        brand={<Brand />}
        header={
          <SessionButton
            capturing={capturing}
            pending={s.pending}
            activeDevice={s.activeDevice}
            onToggle={() => void s.toggleSession()}
          />
        }
      />
      <div className="flex min-w-0 flex-1 flex-col bg-surface-0">
        <DragStrip />
        <BannerStack
          page={page}
          onOpenPermissions={openPermissions}
          onOpenAbout={() => setPage("about")}
        />
        <main className="min-h-0 flex-1 overflow-y-auto" data-page={page}>
          <entry.Page onOpenPermissions={openPermissions} />
        </main>
        <footer className="border-t border-border-subtle px-6 py-2">
          <LevelMeter active={capturing} />
        </footer>
      </div>
    </div>
  );
}
