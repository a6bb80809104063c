/** Joins the non-empty texts among `parts` with one blank; every class list uses it. */
export function cx(...parts: unknown[]): string {
  return parts.filter((p): p is string => typeof p === "string" && p !== "").join(" ");
}
