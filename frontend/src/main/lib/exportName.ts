// Names and stamps of a Markdown export.

const two = (n: number) => String(n).padStart(2, "0");

/** Local time as "2026-03-09 14:05": the stamp the export's header carries. */
export function exportStamp(now: Date): string {
  return (
    `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())} ` +
    `${two(now.getHours())}:${two(now.getMinutes())}`
  );
}

/** The proposed file name; colons are not allowed in every file system. */
export function exportFileName(stamp: string): string {
  return `Quillmere-转写-${stamp.replaceAll(":", "-")}.md`;
}

export const MARKDOWN_FILTER = { name: "Markdown", extensions: ["md"] };

/**
 * The path that is written for a chosen path: the filter's extension is added
 * when the chosen name has none, the same rule the save dialog applies before
 * it asks about overwriting, so the confirmed file is the written one.
 */
export function withExtension(path: string, extension: string): string {
  const slash = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const name = path.slice(slash + 1).replace(/^\.+/, "");
  return name.includes(".") ? path : `${path}.${extension}`;
}
