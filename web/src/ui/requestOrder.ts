// Overlapping requests of one view, numbered in the order they were sent, so
// that an answer arriving late cannot replace what a later request showed.
import { useRef } from "react";

export class RequestOrder {
  private sent = 0;
  private shown = 0;

  // Numbers a request as it is sent.
  begin(): number {
    return ++this.sent;
  }

  // Whether no request was sent after this one: for a choice the person
  // made, where only the last choice's answer may show.
  isLatest(call: number): boolean {
    return call === this.sent;
  }

  // Takes the answer unless that of a later request is already shown: for
  // refreshes that may overlap, where waiting for the last one would show
  // nothing while every answer is slower than the next refresh.
  accept(call: number): boolean {
    if (call < this.shown) return false;
    this.shown = call;
    return true;
  }
}

export function useRequestOrder(): RequestOrder {
  const order = useRef<RequestOrder | null>(null);
  order.current ??= new RequestOrder();
  return order.current;
}
