// Printers, their status and jobs (being built).
export default function Printers() {
  return (
    <section>
      <h2 id="printers">Printers</h2>
    </section>
  );
}
