// A part of the page that fails to draw, or whose code cannot be loaded (a
// screen's chunk gone after the service was upgraded), says so in its own
// place and leaves the rest of the page working.
import { Component, type ReactNode } from "react";

export class Contained extends Component<
  { children: ReactNode; what?: string; reload?: boolean },
  { failed: string | null }
> {
  state = { failed: null as string | null };
  static getDerivedStateFromError(error: unknown) {
    return { failed: error instanceof Error ? error.message : String(error) };
  }
  render() {
    if (this.state.failed === null) return this.props.children;
    return (
      <p className="error" role="alert">
        {`${this.props.what ?? "This part of the page"} could not be drawn: ${this.state.failed}`}
        {this.props.reload && (
          <>
            {" "}
            <button type="button" className="contained-reload" onClick={() => window.location.reload()}>
              Reload
            </button>
          </>
        )}
      </p>
    );
  }
}
