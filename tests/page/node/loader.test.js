// Loading the state while events arrive: events received during a load are applied after its
// answer, and loads asked for during a load collapse into one more.
import assert from "node:assert/strict";
import { test } from "node:test";

import { createLoader } from "../../../ui/js/loader.js";
import { applyAnswer, applyEvent, state } from "../../../ui/js/state.js";

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

function harness() {
  const calls = [];
  const log = [];
  const s = { recs: new Map(), watch: [], jobs: [], pending: [], pasteChat: undefined };
  const loader = createLoader({
    fetchState: () => {
      const d = deferred();
      calls.push(d);
      return d.promise;
    },
    applyState: (answer) => { log.push("state"); applyAnswer(answer, s); },
    applyEvent: (name, payload) => { log.push(name); applyEvent(name, payload, s); },
    onError: (e) => log.push(`error ${e}`),
  });
  return { calls, log, s, loader };
}

const rec = (id, status, active = true) => ({ id, status, active });

test("a final recording event received before the answer wins over the older snapshot", async () => {
  const { calls, s, loader } = harness();
  const done = loader.load();
  loader.event("recording", rec("r1", "done", false));
  loader.event("job", { id: "j1", status: "working" });
  loader.event("watchlist", [{ platform: "kick", login: "foo" }]);
  calls[0].resolve({ recordings: [rec("r1", "converting")], watchlist: [], jobs: [] });
  assert.equal(await done, true);
  assert.deepEqual(s.recs.get("r1"), rec("r1", "done", false));
  assert.deepEqual(s.jobs.map((j) => j.id), ["j1"]);
  assert.equal(s.watch.length, 1);
});

test("events held during a failed load are applied to the old state", async () => {
  const { calls, log, s, loader } = harness();
  s.recs.set("r1", rec("r1", "live"));
  const done = loader.load();
  loader.event("recording", rec("r1", "converting"));
  calls[0].reject("the core is busy");
  assert.equal(await done, false);
  assert.deepEqual(log, ["recording", "error the core is busy"]);
  assert.equal(s.recs.get("r1").status, "converting");
});

test("events outside a load and other events apply at once", () => {
  const { log, loader } = harness();
  loader.event("recording", rec("r2", "live"));
  assert.deepEqual(log, ["recording"]);
});

test("at most one get_state in flight; many asks during it make one more", async () => {
  const { calls, log, loader } = harness();
  const first = loader.load();
  loader.load();
  loader.load();
  loader.load();
  assert.equal(calls.length, 1);
  calls[0].resolve({});
  await new Promise((r) => setImmediate(r));
  assert.equal(calls.length, 2);
  loader.event("job", { id: "late" });
  assert.deepEqual(log, ["state"]);
  calls[1].resolve({});
  assert.equal(await first, true);
  assert.deepEqual(log, ["state", "state", "job"]);
  assert.equal(loader.loading, false);
});

test("the page state answers recordings by id and jobs newest first", () => {
  applyAnswer({ app_name: "", recordings: [rec("a", "live")], jobs: [{ id: "1" }],
                settings: { save_chat_default: true } }, state);
  assert.equal(state.app, "kavre by vuxo");
  assert.equal(state.pasteChat, true);
  applyEvent("job", { id: "2" }, state);
  applyEvent("job", { id: "1", status: "done" }, state);
  assert.deepEqual(state.jobs, [{ id: "2" }, { id: "1", status: "done" }]);
  applyAnswer({ settings: { save_chat_default: false } }, state);
  assert.equal(state.pasteChat, true, "set once, then only by the user");
});

test("a recording that fails where the page saw it unfinished is told with those that didn't finish", () => {
  const cases = [
    // Seen running or being finished in this run.
    ["running", rec("a", "recording", true), true],
    ["being finished", rec("a", "converting", true), true],
    // Left unfinished by a crash, as the listing shows it: the start-up's try failed without
    // being seen at work (another user's folder at the parts' name is refused at once).
    ["left recording by a crash", rec("a", "recording", false), true],
    ["left converting by a crash", rec("a", "converting", false), true],
    // Failed before: a Try again refused at once is answered where it was asked.
    ["failed before", rec("a", "failed", false), false],
    ["done", rec("a", "done", false), false],
  ];
  for (const [what, before, told] of cases) {
    const s = { recs: new Map([["a", before]]), failedFinishes: new Set(), newFailures: new Set() };
    applyEvent("recording", rec("a", "failed", false), s);
    assert.equal(s.failedFinishes.has("a"), told, what);
    assert.equal(s.newFailures.has("a"), told, what);
  }
});
