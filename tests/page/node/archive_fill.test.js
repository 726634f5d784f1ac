// A Library card's lines about filling the recording's holes from the site's archive.
import assert from "node:assert/strict";
import { test } from "node:test";

import { fillBlock, fillEvent, fillOffered, fills } from "../../../ui/js/archive_fill.js";

const rec = (fields = {}) => ({
  id: "r1", status: "done", active: false, platform: "twitch", gaps: 0, start_delay_secs: null, ...fields,
});

test("the action is offered for a finished Twitch or Kick recording with a hole", () => {
  const cases = [
    [{ start_delay_secs: 27 }, true],
    [{ gaps: 1 }, true],
    [{ platform: "kick", gaps: 2 }, true],
    [{ start_delay_secs: 2 }, false],
    [{}, false],
    [{ platform: "youtube", gaps: 1 }, false],
    [{ status: "failed", gaps: 1 }, false],
    [{ status: "converting", gaps: 1 }, false],
    // A try is due already: the schedule has it.
    [{ gaps: 1, archive_fill_next: "2026-12-16T10:10:00Z" }, false],
  ];
  for (const [fields, offered] of cases) assert.equal(fillOffered(rec(fields)), offered, JSON.stringify(fields));
});

test("the card says what was filled, what waits and why it stopped", () => {
  assert.equal(fillBlock(rec()), "");
  const filled = fillBlock(rec({ archive_filled: "0:27 at the start and 1:12 at 0:41:10 filled from the archive" }));
  assert.match(filled, /0:27 at the start and 1:12 at 0:41:10 filled from the archive\./);
  assert.doesNotMatch(filled, /data-act="l-fill"/);
  const stopped = fillBlock(rec({ gaps: 1, archive_fill_stopped: "Kavre couldn't fill the holes from the archive: <b>gone</b>." }));
  assert.match(stopped, /warn-text/);
  assert.match(stopped, /&lt;b&gt;gone&lt;\/b&gt;/);
  assert.match(stopped, /data-act="l-fill"/);
  const waiting = fillBlock(rec({ gaps: 1, archive_fill_note: "The archive isn't there yet.",
                                  archive_fill_next: "2026-12-16T10:10:00Z" }));
  assert.match(waiting, /Kavre will try again later/);
  assert.doesNotMatch(waiting, /data-act="l-fill"/);
});

test("a running fill shows its step until its end", () => {
  let drawn = 0;
  fillEvent({ id: "r1", step: "Fetching 0:20 from the archive…", progress: 0.4 }, () => { drawn += 1; });
  assert.match(fillBlock(rec({ gaps: 1 })), /Fetching 0:20 from the archive…/);
  assert.equal(fillOffered(rec({ gaps: 1 })), false);
  fillEvent({ id: "r1" }, () => { drawn += 1; });
  assert.equal(fills.size, 0);
  assert.equal(drawn, 2);
  fillEvent(null, () => { drawn += 1; });
  assert.equal(drawn, 2);
});
