// Turning a command failure into text for the user, and bounding a wait.
import type { PermissionError } from "./types";

export function asPermissionError(error: unknown): PermissionError | undefined {
  if (typeof error !== "object" || error === null) return undefined;
  const e = error as { kind?: unknown; message?: unknown };
  return e.kind === "permission" && typeof e.message === "string"
    ? (error as PermissionError)
    : undefined;
}

/** A text error (the usual case, and every time-out) comes back unchanged. */
export function errorMessage(error: unknown): string {
  const p = asPermissionError(error);
  if (p) return p.message;
  if (typeof error === "object" && error !== null && !(error instanceof Error)) {
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return error instanceof Error ? error.message : String(error);
}

/**
 * Fails with `message` (the plain text) when `pending` has not settled within
 * `limitMs`. The wrapped call is not cancelled; its late answer is dropped.
 */
export function withTimeout<T>(pending: Promise<T>, limitMs: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(message), limitMs);
    pending.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}
