import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    target: "es2022",
    modulePreload: { polyfill: false },
    // Every asset stays a file of its own: the page's content security policy admits no data: URLs.
    assetsInlineLimit: 0,
    // The 3-D library's own chunk is about 510 kB; it is fetched only by the 3-D drawing modules.
    chunkSizeWarningLimit: 600,
    rolldownOptions: {
      output: {
        // The 3-D library is a chunk of its own, shared by the two 3-D drawing modules and fetched
        // only with them.
        codeSplitting: { groups: [{ name: "three.module", test: /[\\/]node_modules[\\/]three[\\/]/ }] },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    // A busy two-core machine runs the whole shell in some tests; five seconds is not always enough.
    testTimeout: 20_000,
  },
});
