import { PageFrame } from "../ui";
import { PermissionPanel } from "./PermissionPanel";

export function PermissionsPage() {
  return (
    <PageFrame title="权限">
      <PermissionPanel />
    </PageFrame>
  );
}
