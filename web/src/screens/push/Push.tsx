// The push queue and its dead letters (being built).
export default function Push() {
  return (
    <section>
      <h2 id="push">Push</h2>
    </section>
  );
}
