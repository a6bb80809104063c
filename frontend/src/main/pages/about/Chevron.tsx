import { cx, Icon } from "../../ui";

/** The "opens something" mark of a clickable row; turned while its content is expanded. */
export function Chevron({ turned = false }: { turned?: boolean }) {
  return (
    <span className={cx("inline-block text-ink-2 transition-transform", turned && "rotate-90")}>
      <Icon name="chevron" size={16} />
    </span>
  );
}
