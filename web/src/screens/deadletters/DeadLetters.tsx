// Pipeline dead letters: list, edit, replay and discard (being built).
export default function DeadLetters() {
  return (
    <section>
      <h2 id="dead-letters">Dead letters</h2>
    </section>
  );
}
