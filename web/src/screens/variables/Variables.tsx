// The flow variables of each environment (being built).
export default function Variables() {
  return (
    <section>
      <h2 id="variables">Variables</h2>
    </section>
  );
}
