// The flow checker's findings (POST /api/flow/validate) and where each
// belongs on the canvas.
import type { FlowDocument } from "../model";

export interface Finding {
  severity: string;
  message: string;
  node?: string;
  edge?: string;
  [key: string]: unknown;
}

export interface PlacedFindings {
  nodes: Map<string, Finding[]>;
  edges: Map<string, Finding[]>;
  general: Finding[];
}

export function placeFindings(_findings: Finding[], _doc: FlowDocument): PlacedFindings {
  return { nodes: new Map(), edges: new Map(), general: [] };
}

export async function validateFlow(_doc: FlowDocument): Promise<Finding[]> {
  return [];
}
