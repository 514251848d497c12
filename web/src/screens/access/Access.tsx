// Users and API tokens (being built).
export default function Access() {
  return (
    <section>
      <h2 id="access">Users and tokens</h2>
    </section>
  );
}
