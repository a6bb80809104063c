import { PageFrame } from "../ui";

export function OverlayPage() {
  return <PageFrame title="悬浮窗" />;
}
