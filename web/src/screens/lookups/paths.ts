import { seg } from "../../api/client";

export function tablePath(name: string, rest = ""): string {
  return `/api/lookups/${seg(name)}${rest}`;
}
