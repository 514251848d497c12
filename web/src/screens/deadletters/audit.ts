// The dead-letter history's actions in words.

const ACTION_WORDS: Record<string, string> = {
  edit: "corrected",
  discard: "discarded",
  replay: "replayed",
  replay_done: "replay accepted by the flow",
  bulk_replay: "bulk replay",
  bulk_discard: "bulk discard",
};

export function actionWords(action: string): string {
  return ACTION_WORDS[action] ?? action;
}
