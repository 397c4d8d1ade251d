// Drives the console page in Debian's headless chromium: the agent shows up, a remote command
// answers, a dataset filter narrows the event list. Prints one JSON line with what it saw.
// Usage: node console-check.js URL SCREENSHOT.png
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

const [url, screenshot] = process.argv.slice(2);
if (!url || !screenshot) {
  console.error("usage: node console-check.js URL SCREENSHOT.png");
  process.exit(2);
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zarvo-console-chromium-"));
  // A new empty profile each run (playwright passes it as --user-data-dir).
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1400, height: 1300 },
    // The machine has no network beyond loopback: keep chromium from reaching out.
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const seen = {};
  try {
    const page = browser.pages()[0] || await browser.newPage();
    const pageErrors = [];
    page.on("pageerror", e => pageErrors.push(String(e)));
    await page.goto(url);

    // The agent within 30 s of the page's load.
    const row = page.locator("#agents tbody tr", { hasText: "connected" });
    await row.first().waitFor({ timeout: 30000 });
    seen.agent_row = (await row.first().innerText()).replace(/\s+/g, " ");

    await page.fill("#command-line", "echo hello");
    await page.click("#command-form button");
    await page.waitForFunction(() => /^hello$/m.test(document.getElementById("command-output").textContent),
      null, { timeout: 30000 });
    seen.command_output = await page.textContent("#command-output");

    // A sample playbook whose failing step rolls back.
    await page.selectOption("#playbook-select", "rollback-demo");
    await page.click("#playbook-form button");
    await page.waitForFunction(() => /rolled_back/.test(document.getElementById("playbook-result").textContent),
      null, { timeout: 30000 });
    seen.playbook_result = await page.innerText("#playbook-result");

    // The filter: pick the dataset of the sample alerts once it is offered.
    await page.waitForFunction(() => Array.from(document.querySelectorAll("#dataset-filter option"))
      .some(o => o.value === "detection.sample"), null, { timeout: 30000 });
    await page.waitForFunction(() => Array.from(document.querySelectorAll("#events tbody tr td:nth-child(3)"))
      .some(td => td.textContent !== "detection.sample"), null, { timeout: 30000 });
    seen.count_all = Number(await page.textContent("#event-count"));
    await page.screenshot({ path: screenshot, fullPage: true });

    await page.selectOption("#dataset-filter", "detection.sample");
    await page.waitForFunction(() => {
      const cells = Array.from(document.querySelectorAll("#events tbody tr td:nth-child(3)"));
      return cells.length > 0 && cells.every(td => td.textContent === "detection.sample");
    }, null, { timeout: 15000 });
    seen.count_filtered = Number(await page.textContent("#event-count"));
    seen.rows_filtered = await page.locator("#events tbody tr").count();
    seen.page_errors = pageErrors;
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(seen) + "\n");
}

main().catch(e => {
  console.error(String(e && e.stack || e));
  process.exit(1);
});
