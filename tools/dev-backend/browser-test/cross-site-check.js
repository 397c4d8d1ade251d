// A page of another origin, and a page under a DNS name rebound to 127.0.0.1, try to change the
// development backend through its admin port in Debian's headless chromium. Prints one JSON line
// with what each attempt met; the test then checks that the backend changed nothing.
// Usage: node cross-site-check.js ATTACK_PAGE_URL ADMIN_BASE_URL
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

const [attackUrl, adminBase] = process.argv.slice(2);
if (!attackUrl || !adminBase) {
  console.error("usage: node cross-site-check.js ATTACK_PAGE_URL ADMIN_BASE_URL");
  process.exit(2);
}
const REBOUND = "rebound.test";

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zarvo-cross-site-chromium-"));
  const adminPort = new URL(adminBase).port;
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // The rebound name reaches 127.0.0.1, as after a DNS rebinding; nothing else resolves.
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      `--host-resolver-rules=MAP ${REBOUND} 127.0.0.1, EXCLUDE 127.0.0.1`],
  });
  const seen = {};
  try {
    const page = browser.pages()[0] || await browser.newPage();
    await page.goto(attackUrl);
    await page.waitForFunction(() => document.title === "done", null, { timeout: 30000 });
    seen.cross_site = await page.evaluate(() => window.results);

    // Rebound: the page's origin is now the admin port's under a foreign name, so the browser
    // sends same-origin requests, JSON included; the Host they name gives them away.
    await page.goto(`http://${REBOUND}:${adminPort}/`);
    seen.rebound = await page.evaluate(async () => {
      const status = async (url, init) => {
        try { return (await fetch(url, init)).status; } catch (e) { return "blocked: " + e.name; }
      };
      return {
        console_page: await status("/console/"),
        read_agents: await status("/admin/agents"),
        put_config: await status("/admin/config", { method: "PUT", headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ missions: [] }) }),
      };
    });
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
