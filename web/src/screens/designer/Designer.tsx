// The flow designer (being built).
export default function Designer() {
  return (
    <section>
      <h2 id="flows">Flows</h2>
    </section>
  );
}
