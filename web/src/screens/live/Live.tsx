// Live data from the connected machines (being built).
export default function Live() {
  return (
    <section>
      <h2 id="live">Live data</h2>
    </section>
  );
}
