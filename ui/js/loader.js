// Loading the whole state with get_state while events keep arriving.
//
// At most one get_state is in flight: a load asked for during a load runs once after it, however
// many were asked for. The answer replaces recordings, watch list and jobs whole, so an event
// received while the answer is on its way may be newer than the snapshot; such events
// (`recording`, `job`, `watchlist`, `desktop`) are held and applied in order after the answer is applied,
// or to the old state when the load fails. Pure: the page passes in its own functions.
export const kBufferedEvents = new Set(["recording", "job", "watchlist", "desktop"]);

export function createLoader({ fetchState, applyState, applyEvent, onError }) {
  let inFlight = null;
  let again = false;
  let held = [];

  const flush = () => {
    const events = held;
    held = [];
    for (const [name, payload] of events) applyEvent(name, payload);
  };

  const once = async () => {
    let answer;
    try {
      answer = await fetchState();
    } catch (e) {
      flush();
      onError(e);
      return false;
    }
    try {
      applyState(answer);
    } finally {
      flush();
    }
    return true;
  };

  const run = async () => {
    let ok;
    do {
      again = false;
      ok = await once();
    } while (again);
    inFlight = null;
    return ok;
  };

  return {
    // Resolves with true when the (last) load succeeded.
    load() {
      if (inFlight) {
        again = true;
        return inFlight;
      }
      inFlight = run();
      return inFlight;
    },
    event(name, payload) {
      if (inFlight && kBufferedEvents.has(name)) held.push([name, payload]);
      else applyEvent(name, payload);
    },
    get loading() {
      return inFlight !== null;
    },
  };
}
