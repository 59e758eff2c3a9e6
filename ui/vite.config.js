import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

export default defineConfig({
  // Relative to this folder whatever the caller's working directory (import.meta.dirname is
  // newer than Node.js 18).
  root: dirname(fileURLToPath(import.meta.url)),
  base: '/',
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Every font stays a file of its own: the style sheet names each by its key, and the
    // window fetches only the faces the shown text needs.
    assetsInlineLimit: 0,
    // One self-contained module: no preload helper, no split chunks.
    modulePreload: { polyfill: false },
    rollupOptions: { output: { inlineDynamicImports: true } },
    reportCompressedSize: false,
  },
});
