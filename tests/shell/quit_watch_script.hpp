#pragma once
// A script of the shell's tests, run in the program's page (KAVRE_TEST_PAGE_SCRIPT): it puts the
// keyboard in the paste box and logs what the page shows of closing and quitting.

namespace kavre::test {

// Logs what the page shows of quitting: the question (with the focused button) and its end, the
// "Finishing up…" notice, the report of recordings that didn't finish, each note in the toast
// stack and the note above the page that says why the window is back. Each page load first logs
// "quittest: page " and a token of its own, which the line of the "Finishing up…" notice ends with.
inline constexpr const char* kQuitWatchScript = R"js(
(() => {
  const say = (m) => window.kavre.invoke("frontend_log", { level: "info", message: "quittest: " + m });
  const load = Math.random().toString(36).slice(2, 10);
  say("page " + load);
  let asked = false;
  let reported = false;
  let finishing = false;
  let noted = false;
  const toasts = new WeakSet();
  new MutationObserver(() => {
    const ask = document.getElementById("confirm-quit");
    if (!ask.hidden && !asked) {
      asked = true;
      say(`asked ${document.getElementById("confirm-quit-title").textContent}, focus ` +
          document.activeElement.textContent);
    } else if (ask.hidden && asked) {
      asked = false;
      say("question closed");
    }
    if (!document.getElementById("quitting").hidden && !finishing) {
      finishing = true;
      say(`${document.getElementById("quitting-title").textContent} shown in page ${load}`);
    }
    const report = document.getElementById("quitting-report");
    if (!report.hidden && !reported) {
      reported = true;
      say("report " + document.getElementById("quitting-card").innerText.replace(/\s*\n\s*/g, " | ") +
          ", focus " + document.activeElement.textContent);
    }
    for (const note of document.querySelectorAll("#toasts .toast")) {
      if (toasts.has(note)) continue;
      toasts.add(note);
      say("note " + note.querySelector(".toast-words").textContent);
    }
    const back = document.getElementById("window-note");
    if (back && !back.hidden && !noted) {
      noted = true;
      say("note " + document.getElementById("window-note-words").textContent);
    } else if (back && back.hidden) {
      noted = false;
    }
  }).observe(document.body, { subtree: true, attributes: true, childList: true });
  // Once the page is drawn: the paste box has the keyboard.
  const ready = setInterval(() => {
    const field = document.querySelector('.page input[type="text"]');
    if (!field) return;
    clearInterval(ready);
    field.focus();
    say("watching, focus in a text field: " + (document.activeElement === field));
  }, 50);
})();
)js";

} // namespace kavre::test
