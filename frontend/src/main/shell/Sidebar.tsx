import type { ReactNode } from "react";
import { cx, DragStrip, Icon } from "../ui";
import type { PageEntry, PageId } from "./pages";

export interface SidebarProps {
  items: readonly PageEntry[];
  current: PageId;
  onNavigate: (id: PageId) => void;
  brand: ReactNode;
  header: ReactNode;
}

export function Sidebar({ items, current, onNavigate, brand, header }: SidebarProps) {
  return (
    <nav className="flex w-52 shrink-0 flex-col bg-surface-sidebar">
      <DragStrip />
      <div className="px-4 py-3">{brand}</div>
      <div className="px-3 pb-2">{header}</div>
      <ul className="flex min-h-0 flex-1 flex-col gap-0.5 overflow-y-auto px-2 pb-3">
        {items.map(({ id, label, icon }) => {
          const active = id === current;
          return (
            <li key={id}>
              <button
                type="button"
                aria-current={active ? "page" : undefined}
                onClick={() => onNavigate(id)}
                className={cx(
                  "flex w-full items-center gap-2.5 rounded-ctl px-2.5 py-1.5 text-left text-[0.9375rem]",
                  active
                    ? "bg-accent font-semibold text-accent-ink"
                    : "font-medium text-ink-1 hover:bg-surface-2",
                )}
              >
                <Icon name={icon} size={18} strokeWidth={1.75} />
                {label}
              </button>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}
