// The full-window brand screen shown while the page has nothing else to show.
export function BrandScreen() {
  return (
    <main className="brand-screen">
      {/* The shell lets the user move the window by this strip. */}
      <div className="drag-strip" data-drag-region aria-hidden="true" />
      <section className="brand" aria-labelledby="brand-wordmark">
        <h1 id="brand-wordmark" className="wordmark">
          Veltrano
        </h1>
        <p className="tagline">Your agent makes the market. Sign in to start your maker session.</p>
      </section>
    </main>
  );
}
