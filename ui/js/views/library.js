// Library: its empty state until the page's library view is filled in.
import { libraryRecordings } from "../state.js";
import { $, fill } from "../ui.js";

export function markup() {
  return `<section class="page library"><h1 class="title">Library</h1><div id="lib"></div></section>`;
}

export function mount() {}

export function fillPage() {
  const count = libraryRecordings().length;
  fill($("lib"), `<div class="card empty"><p class="empty-title">${count ? "Nothing matches." : "Nothing kavreed yet."}</p>` +
    `<p class="muted">${count ? "Try another search or filter." : "Finished recordings show up here."}</p></div>`);
}

export function act() {
  return false;
}
