// The audit log and its CSV export (being built).
export default function Audit() {
  return (
    <section>
      <h2 id="audit">Audit log</h2>
    </section>
  );
}
