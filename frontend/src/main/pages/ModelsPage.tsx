import { PageFrame } from "../ui";

export function ModelsPage() {
  return <PageFrame title="模型" />;
}
