import { PageFrame } from "../ui";

export function GeneralPage() {
  return <PageFrame title="通用" />;
}
