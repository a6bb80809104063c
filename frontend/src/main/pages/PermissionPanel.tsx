/** The permission checks shown by the permissions page and the welcome screen. */
export function PermissionPanel() {
  return <div data-permission-panel="" />;
}
