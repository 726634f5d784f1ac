// Every page in both themes and both layouts: axe-core clean, a picture of each; the Library's
// empty state and the settings switches and folder change with their commands.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { axe, openPage, screenshot, startBrowser, startHost } from "./harness.js";

let host;
let browser;

before(async () => {
  host = await startHost();
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const kPages = [["home", "Home"], ["watch", "Watch list"], ["library", "Library"], ["activity", "Activity"],
                ["settings", "Settings"]];

for (const theme of ["light", "dark"]) {
  for (const width of [980, 700]) {
    test(`each page, ${theme} theme, ${width} px: names, roles and contrast`, async () => {
      const { page, problems } = await openPage(browser, host, { colorScheme: theme, width });
      await page.evaluate((t) => window.kavre.invoke("update_settings", { patch: { theme: t } }), theme);
      await host.control("emit", { name: "library-changed", payload: null });
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      for (const [name, label] of kPages) {
        if (width < 761) await page.getByRole("button", { name: "Menu" }).click();
        await page.getByRole("button", { name: label }).first().click();
        await page.waitForSelector(`.page.${name}`);
        await screenshot(page, `${name}-${theme}-${width < 761 ? "narrow" : "wide"}`);
        assert.deepEqual(await axe(page), [], `${name} in ${theme}`);
      }
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

test("the Library's empty state, a settings switch and the folder change", async () => {
  const { page } = await openPage(browser, host);
  await page.getByRole("button", { name: "Library" }).click();
  await page.getByText("Nothing kavreed yet.").waitFor();
  await page.getByRole("button", { name: "Settings" }).click();
  const notify = page.getByRole("switch", { name: "Notifications" });
  assert.equal(await notify.getAttribute("aria-checked"), "true");
  await notify.click();
  await page.waitForFunction(() =>
    document.querySelector('[data-key="notifications"]').getAttribute("aria-checked") === "false");
  const folder = path.join(host.dirs.root, "elsewhere #2");
  mkdirSync(folder);
  await host.control("pick", { folder });
  await page.getByRole("button", { name: "Change…" }).click();
  await page.getByText(folder, { exact: true }).waitFor();
  await page.getByText("New recordings will go there. Earlier ones stay where they are and still show in the Library.").waitFor();
  const calls = (await host.control("calls")).page.filter((c) => c.cmd === "set_save_folder");
  assert.deepEqual(calls.map((c) => c.args), [{ path: folder }]);
  await page.close();
});
