import { PageFrame } from "../ui";

export function AboutPage() {
  return <PageFrame title="关于" />;
}
