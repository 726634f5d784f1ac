#pragma once
// A script of the shell's tests, run in the program's page (KAVRE_TEST_PAGE_SCRIPT): it puts the
// keyboard in the paste box and logs what the page shows of quitting.

namespace kavre::test {

// Logs what the page shows of quitting: the question (with the focused button) and its end,
// and the report of recordings that didn't finish.
inline constexpr const char* kQuitWatchScript = R"js(
(() => {
  const say = (m) => window.kavre.invoke("frontend_log", { level: "info", message: "quittest: " + m });
  let asked = false;
  let reported = false;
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
    const report = document.getElementById("quitting-report");
    if (!report.hidden && !reported) {
      reported = true;
      say("report " + document.getElementById("quitting-card").innerText.replace(/\s*\n\s*/g, " | ") +
          ", focus " + document.activeElement.textContent);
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
