// A failed recording's ways forward from its card, on Home and in the Library: another try at
// finishing it, and its parts folder, shown in the file manager or, where none opens, told with
// its path and a button that copies it.
import * as bridge from "./bridge.js";
import { state } from "./state.js";
import { stayingToast, toast, warn } from "./ui.js";

// Copies `text` to the clipboard; answers whether it went.
export async function copyText(text) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // The selection road below works where the clipboard interface is refused.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.className = "copy-source";
  document.body.append(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch {
    copied = false;
  }
  area.remove();
  return copied;
}

// Shows the parts folder in the file manager. Where none opens it (a desktop without one says
// only that no application is registered), a line says where the folder is, with Copy path.
export async function showParts(path) {
  try {
    await bridge.reveal(path);
  } catch (e) {
    const where = `The recorded parts are in "${path}".`;
    const note = stayingToast(`${String(e)} ${where}`, {
      warn: true,
      buttons: [
        ["Copy path", async (n) => n.set(await copyText(path) ? `Copied: ${path}` : `${where} Select it here to copy it.`)],
        ["Close", (n) => n.remove()],
      ],
    });
    note?.el.querySelector(".toast-action")?.focus({ preventScroll: true });
  }
}

// "Try again": finishes the recording once more, as the next start would. Its progress and end
// come as recording events (the card turns into a converting one, then a finished or a failed
// one); away from the Library a finished one is also told in a line, as Home keeps no finished
// cards.
export async function finishAgain(id, button) {
  if (button) button.disabled = true;
  try {
    await bridge.invoke("finish_again", { id });
    const r = state.recs.get(id);
    if (r && r.status === "done" && state.page !== "library") {
      const name = r.channel_display || r.channel || "The recording";
      toast(`${name}: finished. It's in your Library.`);
    }
  } catch (e) {
    warn(String(e));
  } finally {
    if (button && button.isConnected) button.disabled = false;
  }
}
