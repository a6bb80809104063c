import type { ReactNode } from "react";

export interface PageFrameProps {
  title: ReactNode;
  children?: ReactNode;
}

/** The frame of every page of the main window. */
export function PageFrame({ title, children }: PageFrameProps) {
  return (
    <div className="mx-auto flex max-w-[42rem] flex-col gap-6 p-6">
      <header>
        <h2 className="text-base font-semibold text-ink-0">{title}</h2>
      </header>
      {children}
    </div>
  );
}
