// The flow's deployed versions: list, diff and rollback (being built).
export default function Versions() {
  return (
    <section>
      <h2 id="versions">Versions</h2>
    </section>
  );
}
