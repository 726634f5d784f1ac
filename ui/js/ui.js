// Small pieces of markup and behaviour that every page uses: toasts, switches, avatars,
// progress bars and the region fill that keeps the focus where it was.
import { esc } from "./escape.js";
import { avatarColour, initial } from "./formats.js";

export const $ = (id) => document.getElementById(id);

// A line at the end of the toast stack: 4 s, or 7 s for a warning.
export function toast(text, warn = false) {
  const note = stayingToast(text, { warn });
  if (note) setTimeout(() => note.remove(), warn ? 7000 : 4000);
}

export const warn = (text) => toast(text, true);

// A line at the end of the toast stack that stays until `remove()`: for what asks the user to
// act, or follows work they started. `buttons` are [label, onClick(note)] pairs after its
// words. With `inFlow` it goes in the strip under the page instead, which covers nothing: for a
// line that may stay a while over cards. A removed line that held the focus gives it to the
// page. Answers the line's handle ({el, set(text, warn), remove()}), or null without a stack.
export function stayingToast(text, { warn = false, buttons = [], inFlow = false } = {}) {
  const stack = $(inFlow ? "notes" : "toasts");
  if (!stack) return null;
  const item = document.createElement("div");
  const dot = document.createElement("span");
  dot.className = "toast-dot";
  dot.setAttribute("aria-hidden", "true");
  const words = document.createElement("span");
  words.className = "toast-words";
  item.append(dot, words);
  const note = {
    el: item,
    set(line, bad = false) {
      item.className = bad ? "toast warn" : "toast";
      if (words.textContent !== String(line)) words.textContent = String(line);
    },
    remove() {
      if (!item.isConnected) return;
      const held = item.contains(document.activeElement);
      item.remove();
      if (held) $("main")?.focus({ preventScroll: true });
    },
  };
  note.set(text, warn);
  for (const [label, onClick] of buttons) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "link toast-action";
    button.textContent = label;
    button.addEventListener("click", () => onClick(note));
    item.append(button);
  }
  stack.append(item);
  // A line in the strip takes its room from the page: what held the focus at the page's foot
  // may now stand behind it.
  if (inFlow) keepFocusInView();
  return note;
}

// Whether `el` shows in the page's region (#main) and the window: at least half of it, so that
// its focus ring and label can be seen.
export function shownInPage(el) {
  const main = $("main");
  if (!main || !el.isConnected) return false;
  const r = el.getBoundingClientRect();
  const m = main.getBoundingClientRect();
  const seen = Math.min(r.bottom, m.bottom, window.innerHeight) - Math.max(r.top, m.top, 0);
  return r.height > 0 && seen >= r.height / 2;
}

// When the element holding the focus in the page doesn't show (the strip under the page took
// its room, and the focus came back to it without scrolling), the focus goes where the user sees
// it: the strip's newest line's button, else the page region itself. Never scrolls: a keyboard
// user's next Tab starts from there.
export function keepFocusInView() {
  const main = $("main");
  const active = document.activeElement;
  if (!main || !active || active === main || !main.contains(active) || shownInPage(active)) return;
  const lines = $("notes")?.querySelectorAll(".toast") || [];
  const button = lines.length ? lines[lines.length - 1].querySelector("button") : null;
  (button || main).focus({ preventScroll: true });
}

export function switchButton({ on, label, act, attrs = "", disabled = false, focus = "" }) {
  return `<button type="button" class="switch" role="switch" aria-checked="${on ? "true" : "false"}" ` +
         `aria-label="${esc(label)}" data-act="${act}" ${attrs}${disabled ? " disabled" : ""}` +
         `${focus ? ` data-focus="${esc(focus)}"` : ""}><span class="knob"></span></button>`;
}

export function avatar(name, { large = false, dim = false } = {}) {
  const cls = `avatar${large ? " large" : ""}${dim ? " dim" : ""}`;
  return `<span class="${cls}" style="background:${avatarColour(name)}" aria-hidden="true">` +
         `${esc(initial(name))}</span>`;
}

// fraction: 0..1, or null for work whose length is unknown.
export function progressBar(fraction, label) {
  if (fraction === null || fraction === undefined) {
    return `<div class="bar indeterminate" role="progressbar" aria-label="${esc(label)}">` +
           `<span></span></div>`;
  }
  const pct = Math.max(0, Math.min(100, Number(fraction) * 100));
  const shown = Math.round(pct * 10) / 10;
  return `<div class="bar" role="progressbar" aria-label="${esc(label)}" aria-valuemin="0" ` +
         `aria-valuemax="100" aria-valuenow="${shown}"><span style="width:${shown}%"></span></div>`;
}

// Replaces a region's markup. A region holding the focus gets it back on the element with the
// same data-focus key; a region holding a focused drop-down list is left alone, so a list the
// user has open is not closed under them.
export function fill(region, html) {
  if (!region) return;
  const active = document.activeElement;
  const inside = active && active !== document.body && region.contains(active);
  if (inside && active.tagName === "SELECT") return;
  if (region.__html === html && region.childNodes.length > 0) return;
  const key = inside ? active.getAttribute("data-focus") : null;
  const caret = key ? selectionOf(active) : null;
  region.innerHTML = html;
  region.__html = html;
  if (key) refocus(region, key, caret);
}

// A text field's caret and selection, so a redraw under the user keeps where they type.
function selectionOf(el) {
  try {
    return typeof el.selectionStart === "number" ? [el.selectionStart, el.selectionEnd] : null;
  } catch {
    return null;
  }
}

function refocus(container, key, caret = null) {
  const again = [...container.querySelectorAll("[data-focus]")]
    .find((el) => el.getAttribute("data-focus") === key);
  if (!again) return;
  // A redraw never moves the page: the element stands where the one it replaces stood.
  again.focus({ preventScroll: true });
  if (caret) {
    try {
      again.setSelectionRange(caret[0], caret[1]);
    } catch {
      // Not a text field.
    }
  }
}

// Keeps each open menu under `root` inside the window and inside its scrolling region: it opens
// below its button, or above it when there is more room there; a menu taller than the room on
// its side scrolls within that room.
export function placeMenus(root) {
  const kGap = 6;
  const kMargin = 8;
  for (const menu of root.querySelectorAll(".menu")) {
    menu.classList.remove("up");
    menu.style.maxHeight = "";
    const anchor = menu.parentElement.getBoundingClientRect();
    let top = kMargin;
    let bottom = window.innerHeight - kMargin;
    const scroller = menu.closest(".main");
    if (scroller) {
      const area = scroller.getBoundingClientRect();
      top = Math.max(top, area.top + kMargin);
      bottom = Math.min(bottom, area.bottom - kMargin);
    }
    const below = bottom - (anchor.bottom + kGap);
    const above = anchor.top - kGap - top;
    const height = menu.scrollHeight;
    if (height <= below) continue;
    const up = above > below;
    if (up) menu.classList.add("up");
    if (height > (up ? above : below)) menu.style.maxHeight = `${Math.max(0, Math.floor(up ? above : below))}px`;
  }
}

// Keeps a container's children equal to `items` ({key, html}, in order) and touches only the
// children whose markup changed: one event redraws one row or card, not the whole list. A
// changed child is patched in place (see morph), so its buttons stay the same nodes. A child
// holding a focused drop-down list stays as it is; a replaced child that held the focus gives it
// to the element with the same data-focus key.
export function reconcile(container, items) {
  const active = document.activeElement;
  const cache = container.__rows || (container.__rows = new Map());
  const seen = new Set(items.map((item) => item.key));
  for (const [key, entry] of cache) {
    if (!seen.has(key)) {
      entry.el.remove();
      cache.delete(key);
    }
  }
  let focusKey = null;
  // A walk along the children: indexing a live list after each move costs a scan.
  let cursor = container.firstElementChild;
  for (const { key, html } of items) {
    let entry = cache.get(key);
    if (!entry || entry.html !== html) {
      const holds = entry && active && entry.el.contains(active);
      if (!(holds && active.tagName === "SELECT")) {
        const template = document.createElement("template");
        template.innerHTML = html;
        const el = template.content.firstElementChild;
        if (entry && sameKind(entry.el, el)) {
          morph(entry.el, el);
          if (holds && !active.isConnected) focusKey = active.getAttribute("data-focus");
          entry = { el: entry.el, html };
        } else {
          if (entry) {
            if (holds) focusKey = active.getAttribute("data-focus");
            if (cursor === entry.el) cursor = el;
            entry.el.replaceWith(el);
          }
          entry = { el, html };
        }
        cache.set(key, entry);
      }
    }
    if (cursor === entry.el) cursor = cursor.nextElementSibling;
    else container.insertBefore(entry.el, cursor);
  }
  if (focusKey) refocus(container, focusKey);
}

// Form fields keep what the user typed or picked in properties their markup doesn't show: they
// are replaced, never patched.
const kReplaced = new Set(["INPUT", "SELECT", "TEXTAREA", "OPTION"]);

function sameKind(a, b) {
  if (a.nodeType !== b.nodeType) return false;
  if (a.nodeType !== Node.ELEMENT_NODE) return true;
  return a.namespaceURI === b.namespaceURI && a.localName === b.localName && !kReplaced.has(a.tagName);
}

// Makes `el` equal to `model` (its new markup, parsed) keeping every node whose tag stays. A
// click goes to the node the press began on: a button replaced between the press and the release
// gets no click, and a card redrawn every second would drop one click in a few.
function morph(el, model) {
  for (const name of el.getAttributeNames()) if (!model.hasAttribute(name)) el.removeAttribute(name);
  for (const name of model.getAttributeNames()) {
    const value = model.getAttribute(name);
    if (el.getAttribute(name) !== value) el.setAttribute(name, value);
  }
  let child = el.firstChild;
  for (const want of [...model.childNodes]) {
    if (!child) {
      el.append(want);
      continue;
    }
    const following = child.nextSibling;
    if (!sameKind(child, want)) child.replaceWith(want);
    else if (child.nodeType === Node.ELEMENT_NODE) morph(child, want);
    else if (child.nodeValue !== want.nodeValue) child.nodeValue = want.nodeValue;
    child = following;
  }
  while (child) {
    const following = child.nextSibling;
    child.remove();
    child = following;
  }
}
