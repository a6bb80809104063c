import { PageFrame } from "../ui";

export function TranslatePage() {
  return <PageFrame title="翻译" />;
}
