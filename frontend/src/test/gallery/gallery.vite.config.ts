import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { resolve } from "node:path";
import { defineConfig } from "vite";

// The widget gallery of the browser tests, built into the build tree. The
// front end's folder stays the root so the style generator sees the widgets.
const root = resolve(import.meta.dirname, "../../..");
export default defineConfig({
  root,
  base: "/",
  plugins: [react(), tailwindcss()],
  build: {
    outDir: process.env.QM_GALLERY_OUT || resolve(root, "dist-gallery"),
    emptyOutDir: true,
    rolldownOptions: { input: resolve(import.meta.dirname, "gallery.html") },
  },
});
