import { PageFrame } from "../ui";

export function TranscribePage() {
  return <PageFrame title="转写" />;
}
