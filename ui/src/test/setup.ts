// The test page has no canvas: drawing contexts are absent, as in a browser that offers none,
// without the test environment's "not implemented" report on every attempt. Tests that run
// outside a page have no canvas to change.
if (typeof HTMLCanvasElement !== "undefined") {
  HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;
}
