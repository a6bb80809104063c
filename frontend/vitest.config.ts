import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // CTest runs this beside the native suites on machines with two cores:
    // the limits guard against hangs, not against slow machines.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
