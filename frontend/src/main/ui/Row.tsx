import type { ReactNode } from "react";
import { cx } from "./cx";
import { Icon } from "./Icon";
import type { IconName } from "./icons";

export interface RowProps {
  title: ReactNode;
  icon?: IconName;
  description?: ReactNode;
  /** The widget on the right. */
  control?: ReactNode;
  /** Makes the whole row one button. */
  onClick?: () => void;
  /** Dims the row, follows the description in italics, and disables onClick. */
  unavailableReason?: string;
}

export function Row({ title, icon, description, control, onClick, unavailableReason }: RowProps) {
  const body = (
    <>
      {icon && (
        <span className="mt-0.5 shrink-0 text-ink-1">
          <Icon name={icon} size={17} />
        </span>
      )}
      <div className="min-w-0 flex-1">
        <div className="text-sm text-ink-0">{title}</div>
        {(description != null || unavailableReason) && (
          <div className="text-xs text-ink-2">
            {description}
            {unavailableReason && <em className="ml-1">{unavailableReason}</em>}
          </div>
        )}
      </div>
      {control != null && <div className="shrink-0 pl-3">{control}</div>}
    </>
  );
  const layout = cx("flex items-start gap-3 px-4 py-3", unavailableReason && "opacity-50");
  if (onClick) {
    return (
      <button
        type="button"
        onClick={onClick}
        disabled={Boolean(unavailableReason)}
        className={cx(layout, "w-full text-left", !unavailableReason && "hover:bg-surface-2")}
      >
        {body}
      </button>
    );
  }
  return <div className={layout}>{body}</div>;
}
