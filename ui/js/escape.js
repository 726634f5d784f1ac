// The one way outside text enters markup: every text taken from the state (titles, names,
// notes, problem and error texts) goes through esc() before it is placed in HTML, in element
// content and in attribute values alike.
const kEntities = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function esc(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(/[&<>"']/g, (c) => kEntities[c]);
}
