import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// The build lands in the folder the C++ build embeds; CMake passes it with --outDir.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // The policy refuses data: fonts and images, and inline scripts: every asset is a file.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: true,
    sourcemap: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      input: {
        main: here('./index.html'),
        showcase: here('./showcase/index.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        // Everything both pages share goes into one chunk with one style sheet.
        chunkFileNames: 'assets/themes-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    // A case that streams a few hundred frames through React takes about a second alone; beside
    // the whole suite on a loaded machine it took over five, and a case cut off mid-act leaves
    // its updates running into the next cases.
    testTimeout: 20000,
  },
});
