// A check of the bridge and the pages that the shell's smoke test runs in a test copy (loaded
// only under "#selftest"): each step writes one log line through frontend_log.
import * as bridge from "./bridge.js";

const say = (m) => bridge.invoke("frontend_log", { level: "info", message: "selftest: " + m });
const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));

function load(address) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve("loaded");
    img.onerror = () => resolve("refused");
    img.src = address;
  });
}

export async function selftest({ state, go }) {
  try {
    await bridge.invoke("nope", {});
    await say("nope answered");
  } catch (e) {
    await say("rejected " + typeof e + " " + e);
  }
  const folder = state.settings ? state.settings.save_folder : "";
  await say("inside " + await load(bridge.fileAddress(folder + "/selftest.png")));
  await say("outside " + await load(bridge.fileAddress(folder + "/../outside.png")));
  await say("odd name " + await load(bridge.fileAddress(folder + "/a #1 100% ?.png")));
  const faces = await Promise.all(["15px Inter", "800 44px 'Bricolage Grotesque'", "15px 'Geist Mono'"]
    .map((f) => document.fonts.load(f).then((list) => list.length, () => 0)));
  await say("fonts " + faces.map((n) => (n > 0 ? "ok" : "missing")).join(" "));
  const nav = performance.timeOrigin;
  const paint = performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint") ||
                performance.getEntriesByType("paint")[0];
  await say(`timing: navigation start ${Math.round(nav)}, first paint ` +
            `${paint ? "+" + Math.round(paint.startTime) + " ms" : "unknown"}, ready +${Math.round(performance.now())} ms`);
  // Each page through the navigation, as a click would, when the test asks for the tour with
  // "tour.png" in the library. It takes a picture of each page and then writes
  // "shot-{page}.png", which lets the tour go on.
  const tour = await load(bridge.fileAddress(`${folder}/tour.png`)) === "loaded";
  for (const page of tour ? ["home", "watch", "library", "settings"] : []) {
    document.querySelector(`[data-act="go"][data-page="${page}"]`).click();
    await frame();
    await say(`page ${page} ${state.page === page ? "shown" : "missing"}`);
    for (let i = 0; i < 300; i++) {
      if (await load(bridge.fileAddress(`${folder}/shot-${page}.png`)) === "loaded") break;
      await new Promise((done) => setTimeout(done, 100));
    }
  }
  document.querySelector('[data-act="go"][data-page="home"]').click();
  bridge.listen("quitting", () => { say("event quitting"); });
  await say("ready");
}
