// The test page has no canvas: drawing contexts are absent, as in a browser that offers none,
// without the test environment's "not implemented" report on every attempt.
HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;
