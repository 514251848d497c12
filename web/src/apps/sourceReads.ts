// The reads of one data source by one component. A read for the request
// already out is not sent again while it is out (a refresh tick of a source
// slower than its refresh would otherwise start calls without end, each
// superseding the last, and never show an answer); a changed request is
// sent at once, and only the answer of the latest read is shown.
export class SourceReads {
  private call = 0;
  private out = false;
  private request = "";
  private reply: unknown = undefined;

  // The read's number, or null when the same request is still out.
  begin(request: unknown, reply: unknown): number | null {
    const text = JSON.stringify(request);
    if (this.out && text === this.request && reply === this.reply) return null;
    this.request = text;
    this.reply = reply;
    this.out = true;
    return ++this.call;
  }

  // Whether the answer of read `call` is to be shown.
  end(call: number): boolean {
    if (call !== this.call) return false;
    this.out = false;
    return true;
  }
}
