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

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Polls `check` each 100 ms for up to 10 s; its last answer.
async function until(check) {
  let answer = check();
  for (let i = 0; i < 100 && !answer; i++) {
    await sleep(100);
    answer = check();
  }
  return answer;
}

// The Library card the test wrote with a thumbnail and a chat file.
const pictured = () => [...document.querySelectorAll(".lcard")].find((c) => c.querySelector(".thumb-img"));

// That card's thumbnail, read through the file address.
async function cardPicture() {
  const loaded = await until(() => {
    const img = pictured()?.querySelector(".thumb-img");
    return img && img.complete && img.naturalWidth > 0;
  });
  return loaded ? "loaded" : "missing";
}

// Back on the Library, that card's menu, then Hot moments, as clicks would; the dialog once
// the chat is read.
async function momentsOverlay() {
  document.querySelector('[data-act="go"][data-page="library"]').click();
  await until(pictured);
  pictured()?.querySelector('[data-act="l-more"]').click();
  await frame();
  pictured()?.querySelector('[data-act="l-moments"]')?.click();
  const body = await until(() => {
    const card = document.getElementById("moments-card");
    return card && !document.getElementById("moments").hidden && !card.textContent.includes("Reading the chat")
      ? card : null;
  });
  if (!body) return "missing";
  await frame();
  return `shown: ${body.querySelectorAll(".moment").length} moments, ${body.querySelectorAll(".chart-bar").length} bars`;
}

// `link` pasted on Home and sent, as a user would; false when there is no paste form.
async function paste(link) {
  document.querySelector('[data-act="go"][data-page="home"]').click();
  const field = await until(() => document.getElementById("paste-url"));
  const submit = await until(() => {
    const b = document.getElementById("paste-submit");
    return b && !b.disabled ? b : null;
  });
  if (!field || !submit) return false;
  field.value = link;
  submit.click();
  return true;
}

// The cut dialog of a past broadcast pasted on Home, as a user would: the program asks its
// yt-dlp about the link (the test's stand-in), fetches the broadcast's picture and hands it on
// as a data: address, which the page's policy lets through.
async function cutOverlay() {
  if (!await paste("https://www.twitch.tv/videos/1?t=10m")) return "missing: no paste form";
  const img = await until(() => {
    if (document.getElementById("paste-error")?.textContent) return "refused";
    const i = document.querySelector("#cut-card img");
    return i && i.complete && i.naturalWidth > 0 ? i : null;
  });
  if (document.getElementById("cut").hidden) return `missing: ${document.getElementById("paste-error")?.textContent}`;
  await frame();
  return `shown: picture ${img && img !== "refused" ? "loaded" : "missing"}, start ${document.getElementById("cut-start").value}`;
}

// The Library card's "…" menu, opened as a click would: whether all of it is inside the window.
async function cardMenu() {
  document.querySelector('[data-act="go"][data-page="library"]').click();
  await until(pictured);
  const cards = [...document.querySelectorAll(".lcard")];
  cards[cards.length - 1]?.querySelector('[data-act="l-more"]')?.click();
  const menu = await until(() => document.querySelector(".lcard .menu:not([hidden])"));
  if (!menu) return "missing";
  await frame();
  const box = menu.getBoundingClientRect();
  const inside = box.top >= 0 && box.bottom <= window.innerHeight && box.height > 0;
  return `shown: ${menu.querySelectorAll(".menu-item").length} items ${inside ? "inside" : "outside"} the window`;
}

// A link nothing records, pasted on Home: the answer under the field, and no toast with it.
async function pasteRefusal() {
  if (!await paste("https://example.com/not-a-stream")) return "missing: no paste form";
  const said = await until(() => document.getElementById("paste-error")?.textContent);
  await frame();
  return `shown: "${said || ""}", ${document.querySelectorAll("#toasts .toast").length} toasts`;
}

// The theme chosen in Settings as a click would, then Home drawn in it.
async function theme(name) {
  document.querySelector('[data-act="go"][data-page="settings"]').click();
  const chip = await until(() => document.querySelector(`[data-act="s-theme"][data-value="${name}"]`));
  if (!chip) return "missing: no theme chip";
  chip.click();
  const applied = await until(() => document.documentElement.dataset.theme === name);
  document.querySelector('[data-act="go"][data-page="home"]').click();
  await frame();
  return applied ? "shown" : "missing";
}

// "Get the tools" on Home's setup card, in a copy whose downloads can't connect: the card keeps the
// failure, its cause and "Try again" in view, with no toast.
async function setupFailure() {
  document.querySelector('[data-act="go"][data-page="home"]').click();
  const get = await until(() => document.querySelector('[data-act="install-tools"][data-focus="setup-install"]'));
  if (!get) return "missing: no setup card";
  get.click();
  const card = await until(() => document.querySelector(".card.setup.failed"));
  if (!card) return "missing: no failure on the card";
  await frame();
  const retry = card.querySelector('[data-focus="setup-retry"]') ? "Try again" : "no Try again";
  const said = [...card.querySelectorAll("[role=alert] p")].map((p) => p.textContent).join(" ");
  return `shown: "${said}", ${retry}, ` +
         `${document.querySelectorAll("#toasts .toast").length} toasts`;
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
  // Each page through the navigation, as a click would, and then the two overlays, when the
  // test asks for the tour with "tour.png" in the library. It takes a picture of each step and
  // then writes "shot-{step}.png", which lets the tour go on.
  const tour = await load(bridge.fileAddress(`${folder}/tour.png`)) === "loaded";
  const shot = async (step) => {
    for (let i = 0; i < 300; i++) {
      if (await load(bridge.fileAddress(`${folder}/shot-${step}.png`)) === "loaded") return;
      await sleep(100);
    }
  };
  for (const page of tour ? ["home", "watch", "library", "settings"] : []) {
    document.querySelector(`[data-act="go"][data-page="${page}"]`).click();
    // The Library's picture is in before the test takes its picture of the page.
    const picture = page === "library" ? await cardPicture() : null;
    await frame();
    await say(`page ${page} ${state.page === page ? "shown" : "missing"}`);
    if (picture) await say(`library thumbnail ${picture}`);
    await shot(page);
  }
  // A failed first download, when the test asks for it with "setup.png" in the library.
  if (await load(bridge.fileAddress(`${folder}/setup.png`)) === "loaded") {
    await say(`state setup-failure ${await setupFailure()}`);
    await shot("setup-failure");
  }
  if (tour) {
    await say(`overlay moments ${await momentsOverlay()}`);
    await shot("moments");
    document.querySelector('#moments-card [data-act="m-close"]')?.click();
    await say(`overlay cut ${await cutOverlay()}`);
    await shot("cut");
    document.querySelector('#cut-card [data-act="c-close"]')?.click();
    await say(`state menu ${await cardMenu()}`);
    await shot("menu");
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await say(`state paste-error ${await pasteRefusal()}`);
    await shot("paste-error");
    await say(`state dark ${await theme("dark")}`);
    await shot("dark");
    await theme("light");
  }
  document.querySelector('[data-act="go"][data-page="home"]').click();
  bridge.listen("quitting", () => { say("event quitting"); });
  await say("ready");
}
