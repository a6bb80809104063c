import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { resolve } from "node:path";

// Both pages share one script module (React, the bridge contract and the
// shared helpers) and one style sheet; the bundler's small interop runtime
// may come as a file of its own. Everything ships in the bundle: no asset is
// inlined or fetched from elsewhere.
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
        codeSplitting: {
          groups: [
            {
              name: "useTranscriptStream",
              test: /node_modules|[\\/]src[\\/]shared[\\/]/,
            },
          ],
        },
      },
    },
  },
});
