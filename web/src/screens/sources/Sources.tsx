// Run-time sources: add, remove and inject (being built).
export default function Sources() {
  return (
    <section>
      <h2 id="sources">Sources</h2>
    </section>
  );
}
