// A failed tools download as the setup card tells it. install_tools' rejection leads with the
// failure's kind when it has one of four ("name not found: Couldn't download ..."); the card
// names that cause in plain words above the program's sentence.
const kCauses = {
  "no connection": "The cause: no connection to the download server, or it dropped midway.",
  "name not found": "The cause: the download server's name wasn't found (the name lookup, DNS, failed).",
  "server refused": "The cause: the download server refused the request.",
  "disk full": "The cause: the disk is full.",
};

// { kind, cause, text }: the kind as the program wrote it (null when there is none), its plain
// words ("" without a kind) and the sentence after it.
export function installFailure(rejection) {
  const whole = String(rejection ?? "");
  const at = whole.indexOf(": ");
  const kind = at > 0 ? whole.slice(0, at) : "";
  if (Object.hasOwn(kCauses, kind)) return { kind, cause: kCauses[kind], text: whole.slice(at + 2) };
  return { kind: null, cause: "", text: whole };
}

// The failure in one line, for a toast: the sentence, then the cause.
export function failureLine(failure) {
  return failure.cause ? `${failure.text} ${failure.cause}` : failure.text;
}
