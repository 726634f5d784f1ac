// The setup card's reading of a failed download: the kind install_tools puts before its
// sentence, and the plain words for it.
import assert from "node:assert/strict";
import { test } from "node:test";

import { failureLine, installFailure } from "../../../ui/js/setup_model.js";

test("the four kinds get their cause; anything else is the sentence alone", () => {
  const sentence = "Couldn't download the recording tools: the connection failed or stopped.";
  const cases = [
    [`no connection: ${sentence}`, "no connection", /no connection to the download server/],
    [`name not found: ${sentence}`, "name not found", /server's name wasn't found \(the name lookup, DNS, failed\)/],
    [`server refused: ${sentence}`, "server refused", /refused the request/],
    ["disk full: There isn't enough free disk space", "disk full", /the disk is full/],
  ];
  for (const [rejection, kind, cause] of cases) {
    const f = installFailure(rejection);
    assert.equal(f.kind, kind);
    assert.match(f.cause, cause);
    assert.equal(f.text, rejection.slice(kind.length + 2));
    assert.equal(failureLine(f), `${f.text} ${f.cause}`);
  }
  // A sentence with a colon of its own, an unknown head, a refusal without a kind.
  for (const text of [sentence, "toString: x", "Already working on it", ""]) {
    assert.deepEqual(installFailure(text), { kind: null, cause: "", text });
    assert.equal(failureLine(installFailure(text)), text);
  }
});
