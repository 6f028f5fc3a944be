// The shell's close request ("close-requested") for the page's whole life. The content is built
// anew at every showing, and its own subscriptions reach the shell only after a round trip: a
// request the shell sends meanwhile, on the strength of the listener it still holds, would find
// no handler. So the page listens once, from its start, and hands every request to the content
// on screen; one that finds no content waits for the next, unless the window is hidden first.
export class CloseRequests {
  private closer: (() => void) | null = null;
  private waiting = false;

  request(): void {
    if (this.closer) this.closer();
    else this.waiting = true;
  }

  // The content on screen takes the requests, a waiting one at once. Returns its detach.
  attach(closer: () => void): () => void {
    this.closer = closer;
    if (this.waiting) {
      this.waiting = false;
      closer();
    }
    return () => {
      if (this.closer === closer) this.closer = null;
    };
  }

  // Once the window is hidden, a request that waited is void: it must not close the next showing.
  hidden(): void {
    this.waiting = false;
  }
}
