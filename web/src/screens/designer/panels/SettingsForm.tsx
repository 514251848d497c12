// The settings form of one node, by its kind.
import type { Fields, NodeEntity } from "../model";

export function SettingsForm(_props: { node: NodeEntity; readOnly: boolean; onChange: (set: Fields, unset: string[]) => void }) {
  return null;
}
