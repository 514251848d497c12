// The canvas of one flow tab: nodes dropped from the palette, moved,
// wired port to port, selected and deleted. Every change becomes an edit of
// the shared draft; the canvas draws whatever the draft says.
import { useEffect, useMemo, useRef, useState, type Dispatch, type DragEvent, type MouseEvent, type SetStateAction } from "react";
import {
  Background,
  Controls,
  ReactFlow,
  ReactFlowProvider,
  ViewportPortal,
  useNodesInitialized,
  useReactFlow,
  type Connection,
  type Edge,
  type EdgeChangeset,
  type NodeChangeset,
  type OnNodeDrag,
} from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import { kindOf } from "../kinds";
import type { FlowDocument, Op } from "../model";
import type { PlacedFindings } from "../panels/findings";
import type { Peer, Point } from "../collab/messages";
import type { Outcome } from "../collab/replica";
import { cardEdges, cardNodes, newId, type CardNode } from "./graph";
import { NodeCard } from "./NodeCard";
import { droppedFields, REF_DRAG_TYPE } from "./packageKinds";
import { KIND_DRAG_TYPE } from "./Palette";
import "./canvas.css";

export interface Selection {
  nodes: string[];
  edges: string[];
}

export interface CanvasProps {
  doc: FlowDocument;
  flowId: string;
  readOnly: boolean;
  findings: PlacedFindings | null;
  peers: Peer[];
  selection: Selection;
  setSelection: Dispatch<SetStateAction<Selection>>;
  focus: { id: string; at: number } | null; // centre this node (asked at `at`)
  edit: (ops: Op[]) => void;
  preview: (op: Op) => Outcome;
  refused: (message: string) => void;
  cursor: (at: Point | null) => void;
  emptyText: string;
}

const NODE_TYPES = { card: NodeCard };
// Padding in pixels around the nodes when the whole flow is shown.
const FIT = { padding: 40, maxZoom: 1.2 };
const CARD_HALF = { x: 75, y: 25 }; // a dropped node is centred on the pointer

export function Canvas(props: CanvasProps) {
  return (
    <ReactFlowProvider>
      <CanvasView {...props} />
    </ReactFlowProvider>
  );
}

function CanvasView({ doc, flowId, readOnly, findings, peers, selection, setSelection, focus, edit, preview, refused, cursor, emptyText }: CanvasProps) {
  const flow = useReactFlow<CardNode>();
  const fresh = useMemo(() => cardNodes(doc, flowId, findings, peers), [doc, flowId, findings, peers]);
  const [nodes, setNodes] = useState<CardNode[]>([]);

  // The canvas keeps what it measured and the place of a node being
  // dragged; everything else comes from the draft.
  useEffect(() => {
    setNodes((previous) => {
      const before = new Map(previous.map((n) => [n.id, n]));
      return fresh.map((n) => {
        const was = before.get(n.id);
        const selected = selection.nodes.includes(n.id);
        if (!was) return { ...n, selected };
        return { ...was, data: n.data, position: was.dragging ? was.position : n.position, selected };
      });
    });
  }, [fresh, selection.nodes]);

  const edges: Edge[] = useMemo(() => {
    const ids = new Set(fresh.map((n) => n.id));
    return cardEdges(doc, ids, findings).map((e) => ({ ...e, selected: selection.edges.includes(e.id) }));
  }, [doc, fresh, findings, selection.edges]);

  // A flow that opens with nodes is shown whole, once; an empty one keeps
  // the view where the first nodes are dropped.
  const initialised = useNodesInitialized();
  const [fitted, setFitted] = useState(() => fresh.length === 0);
  useEffect(() => {
    if (initialised && !fitted && nodes.length > 0) {
      setFitted(true);
      void flow.fitView(FIT);
    }
  }, [initialised, fitted, nodes.length, flow]);

  // Until the person moves the view, a canvas that changes size (the
  // window, the side panel) shows every node whole again.
  const canvasRef = useRef<HTMLDivElement>(null);
  const userMoved = useRef(false);
  const hasNodes = useRef(false);
  hasNodes.current = nodes.length > 0;
  useEffect(() => {
    const el = canvasRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    // The flow's own measurement of the new size lands first.
    const observer = new ResizeObserver(() =>
      requestAnimationFrame(() => {
        if (!userMoved.current && hasNodes.current) void flow.fitView(FIT);
      }),
    );
    observer.observe(el);
    return () => observer.disconnect();
  }, [flow]);

  useEffect(() => {
    const node = focus && nodes.find((n) => n.id === focus.id);
    if (node) void flow.setCenter(node.position.x + CARD_HALF.x, node.position.y + CARD_HALF.y, { zoom: 1.2, duration: 300 });
    // Only a new request moves the view, not every change of the nodes.
  }, [focus]);

  const onNodesChange = (changes: NodeChangeset<CardNode>) => {
    setNodes((n) => changes.applyTo(n));
    const picks = changes.getByType("select");
    if (picks.length) setSelection((s) => ({ ...s, nodes: picked(s.nodes, picks) }));
  };
  const onEdgesChange = (changes: EdgeChangeset<Edge>) => {
    const picks = changes.getByType("select");
    if (picks.length) setSelection((s) => ({ ...s, edges: picked(s.edges, picks) }));
  };

  const onNodeDragStop: OnNodeDrag<CardNode> = (_event, _node, moved) => {
    const ops: Op[] = [];
    for (const n of moved) {
      const x = Math.round(n.position.x);
      const y = Math.round(n.position.y);
      if (n.data.node.x !== x || n.data.node.y !== y) ops.push({ t: "node_set", id: n.id, set: { x, y } });
    }
    edit(ops);
  };

  const onConnect = (c: Connection) => {
    const taken = (id: string) => doc.edges.some((e) => e.id === id);
    const op: Op = { t: "edge_add", edge: { id: newId("wire", taken), from: c.source, from_port: c.sourceHandle ?? "out", to: c.target } };
    const outcome = preview(op);
    if (outcome.kind === "refused") refused(`Cannot connect: ${outcome.message}.`);
    else edit([op]);
  };

  const onDelete = ({ nodes: gone, edges: cut }: { nodes: CardNode[]; edges: Edge[] }) => {
    const goneIds = new Set(gone.map((n) => n.id));
    // A deleted node takes its connections with it.
    const ops: Op[] = [
      ...gone.map((n): Op => ({ t: "node_del", id: n.id })),
      ...cut.filter((e) => !goneIds.has(e.source) && !goneIds.has(e.target)).map((e): Op => ({ t: "edge_del", id: e.id })),
    ];
    edit(ops);
    setSelection({ nodes: [], edges: [] });
  };

  const onDragOver = (event: DragEvent) => {
    if (readOnly || !event.dataTransfer.types.includes(KIND_DRAG_TYPE)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
  };
  const onDrop = (event: DragEvent) => {
    const kind = kindOf(event.dataTransfer.getData(KIND_DRAG_TYPE));
    if (readOnly || !kind) return;
    event.preventDefault();
    const at = flow.screenToFlowPosition({ x: event.clientX, y: event.clientY });
    const id = newId(kind.type, (candidate) => doc.nodes.some((n) => n.id === candidate));
    const ops: Op[] = [];
    // A draft without any flow tab gets the tab shown first.
    if (!doc.flows.some((f) => f.id === flowId)) ops.push({ t: "flow_add", flow: { id: flowId, name: "Main" } });
    const position = { x: Math.round(at.x - CARD_HALF.x), y: Math.round(at.y - CARD_HALF.y) };
    ops.push({ t: "node_add", node: { id, type: kind.type, flow: flowId, ...structuredClone(kind.defaults), ...droppedFields(kind.type, event.dataTransfer.getData(REF_DRAG_TYPE)), ...position } });
    edit(ops);
    setSelection({ nodes: [id], edges: [] });
  };

  const onMouseMove = (event: MouseEvent) => cursor(flow.screenToFlowPosition({ x: event.clientX, y: event.clientY }));

  return (
    <div id="canvas" ref={canvasRef} className="canvas" onDragOver={onDragOver} onDrop={onDrop} onMouseMove={onMouseMove} onMouseLeave={() => cursor(null)}>
      <ReactFlow<CardNode>
        nodes={nodes}
        edges={edges}
        nodeTypes={NODE_TYPES}
        onNodesChange={onNodesChange}
        onEdgesChange={onEdgesChange}
        onNodeDragStop={onNodeDragStop}
        onConnect={onConnect}
        onMoveStart={(event) => {
          if (event) userMoved.current = true;
        }}
        onDelete={onDelete}
        nodesDraggable={!readOnly}
        nodesConnectable={!readOnly}
        edgesReconnectable={false}
        deleteKeyCode={readOnly ? null : ["Delete", "Backspace"]}
        multiSelectionKeyCode={["Control", "Meta", "Shift"]}
        minZoom={0.2}
        maxZoom={2}
      >
        <Background gap={20} />
        <Controls showInteractive={false} fitViewOptions={FIT} />
        <ViewportPortal>
          {peers
            .filter((p) => p.cursor && (p.flow === null || p.flow === flowId))
            .map((p) => (
              <div key={p.client} className="peer-cursor" style={{ transform: `translate(${p.cursor!.x}px, ${p.cursor!.y}px)`, color: p.color }}>
                <span style={{ background: p.color }}>{p.name}</span>
              </div>
            ))}
        </ViewportPortal>
      </ReactFlow>
      {fresh.length === 0 && <p className="canvas-empty muted">{emptyText}</p>}
    </div>
  );
}

function picked(current: string[], picks: { id: string; selected: boolean }[]): string[] {
  const next = new Set(current);
  for (const p of picks) {
    if (p.selected) next.add(p.id);
    else next.delete(p.id);
  }
  return [...next];
}
