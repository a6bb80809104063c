import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { resolve } from "node:path";

// Both pages share one script module (React, the bridge wrapper and the
// shared helpers) and one style sheet; the native side embeds exactly these
// six files, so the chunk layout is pinned here rather than left to
// heuristics.
export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss()],
  build: {
    outDir: process.env.QM_FRONTEND_OUT || "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    rolldownOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        overlay: resolve(import.meta.dirname, "overlay.html"),
      },
      output: {
        manualChunks(id) {
          if (/rolldown[\\/]runtime|node_modules|[\\/]src[\\/]shared[\\/]/.test(id)) {
            return "useTranscriptStream";
          }
          return undefined;
        },
      },
    },
  },
});
