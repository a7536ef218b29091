// Renders the built page in Debian's chromium against a stand-in bridge, served from 127.0.0.1
// with the desktop shell's content security policy, and walks the shell's main path: sign-in
// screen, sign in, the workspace with prices and figures, STOP, settings, sign out. A second page
// whose core refuses the snapshot must still show the sign-in screen with the refusal.
import { mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";

const here = fileURLToPath(new URL(".", import.meta.url));
const uiRoot = join(here, "..");
const artifacts = process.env.SMOKE_ARTIFACTS ?? join(uiRoot, "..", "build", "page-smoke");
const BROWSER = "/usr/bin/chromium";
const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function fail(message) {
  throw new Error(message);
}

// The policy the desktop shell sends with the page document.
async function shellPolicy() {
  const header = await readFile(join(uiRoot, "..", "src", "platform", "shell", "assets.hpp"), "utf8");
  const literal = /kContentSecurityPolicy =\s*((?:"[^"]*"\s*)+);/.exec(header);
  if (!literal) fail("the content security policy was not found in assets.hpp");
  return [...literal[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join("");
}

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".txt": "text/plain",
};

function serve(root, policy) {
  const server = createServer(async (request, response) => {
    const path = new URL(request.url, "http://127.0.0.1").pathname;
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    if (!file.startsWith(root)) return response.writeHead(404).end();
    try {
      if (!(await stat(file)).isFile()) throw new Error("not a file");
      const headers = { "content-type": TYPES[extname(file)] ?? "application/octet-stream" };
      if (file.endsWith("index.html")) headers["content-security-policy"] = policy;
      response.writeHead(200, headers).end(await readFile(file));
    } catch {
      response.writeHead(404).end("Not found.");
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function openPage(context, origin, standIn, options) {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    // The browser asks for a site icon of its own accord; the page has none.
    if (message.type() !== "error" || message.location().url.endsWith("/favicon.ico")) return;
    problems.push(`${message.text()} (${message.location().url})`);
  });
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("response", (response) => {
    if (response.status() >= 400) problems.push(`${response.status()} ${new URL(response.url()).pathname}`);
  });
  await page.addInitScript(`window.__standIn = ${JSON.stringify(options)};`);
  await page.addInitScript({ content: standIn });
  await page.goto(origin + "/");
  return { page, problems };
}

// The maker terminal against a live sheet: every chart draws with the real library and its data
// table lists the values; the surface without a 3-D module shows the heat map.
async function terminalCharts(context, origin, standIn) {
  const { page, problems } = await openPage(context, origin, standIn, { terminal: true });
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("main", { name: "Trading workspace" }).waitFor();
  await page.getByRole("button", { name: "Sheets", exact: true }).click();
  const charts = page.getByRole("region", { name: "Sheet visualizations" });
  await charts.waitFor();
  await page.getByText("WebGL unavailable. Showing the 2D probability heatmap.").waitFor();
  const cells = await page.locator(".surface-heatmap button").count();
  if (cells !== 66) fail(`the heat map has ${cells} cells`);
  await page.screenshot({ path: join(artifacts, "terminal-surface.png") });

  const drawn = async (title) => {
    const card = page.getByRole("region", { name: title });
    await card.locator(".chart-host canvas").first().waitFor();
    await card.getByText("View chart data").click();
    return card;
  };
  await page.getByRole("tab", { name: "Curves" }).click();
  const term = await drawn("BTC vol term structure");
  for (const value of ["50.00%", "65.00%", "45.00%"]) await term.getByRole("cell", { name: value }).first().waitFor();
  await page.screenshot({ path: join(artifacts, "terminal-curves.png") });
  await page.getByRole("button", { name: "Offer curves" }).click();
  const offers = await drawn("BTC offer curves");
  const rows = await offers.locator("tbody tr").count();
  if (rows !== 22) fail(`the offer curve table lists ${rows} rows`);

  await page.getByRole("tab", { name: "Candles" }).click();
  const candles = await drawn("BTC candles & fills");
  await candles.getByText("Close history + observed candles").waitFor();
  await candles.getByRole("cell", { name: "Observed close" }).first().waitFor();
  await candles.getByRole("button", { name: "65,100.00" }).waitFor();
  await page.screenshot({ path: join(artifacts, "terminal-candles.png") });

  const pnl = page.getByRole("region", { name: "Sheets PnL" });
  await pnl.locator(".pnl-totals").getByText("+$1.66").waitFor();
  await pnl.locator(".chart-host canvas").first().waitFor();
  await page.getByRole("region", { name: "Exposure history" }).locator(".chart-host canvas").first().waitFor({ timeout: 10_000 });
  const tape = page.getByRole("region", { name: "Maker activity tape" });
  await tape.getByText("Sheet v12").waitFor();
  await page.getByRole("region", { name: "Sheet exposure estimates" }).getByText("BTC · RV / floor").waitFor();
  await page.screenshot({ path: join(artifacts, "terminal.png"), fullPage: true });
  const reads = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "get_recent_closes").map((c) => c.args));
  if (JSON.stringify(reads[0]) !== JSON.stringify({ asset: "BTCUSDT", interval: "1m", limit: 500 })) fail(`closes read with ${JSON.stringify(reads)}`);

  // The chart library's licence is served with the page and credited in About.
  await page.getByRole("button", { name: "Account" }).click();
  await page.getByRole("menuitem", { name: "Settings" }).click();
  await page.getByRole("button", { name: "About & updates" }).click();
  await page.getByText("lightweight-charts 5.4.0 · Apache-2.0").click();
  await page.screenshot({ path: join(artifacts, "about-licences.png") });
  await page.locator("pre.license-text", { hasText: "Apache License" }).waitFor();
  if (problems.length) fail(`the terminal reported errors: ${problems.join(" | ")}`);
  await page.close();
}

async function main() {
  const work = await mkdtemp(join(tmpdir(), "veltrano-smoke-"));
  const dist = join(work, "dist");
  let server;
  let context;
  try {
    await build({ root: uiRoot, logLevel: "error", build: { outDir: dist, emptyOutDir: true } });
    server = await serve(dist, await shellPolicy());
    const origin = `http://127.0.0.1:${server.address().port}`;
    const standIn = await readFile(join(here, "standin-bridge.js"), "utf8");
    context = await chromium.launchPersistentContext(join(work, "profile"), {
      executablePath: BROWSER,
      headless: true,
      args: FLAGS,
      viewport: { width: 1320, height: 880 },
    });

    // The main path.
    const { page, problems } = await openPage(context, origin, standIn, {});
    const signIn = page.getByRole("button", { name: "Sign in" });
    await signIn.waitFor();
    await page.getByText("○ Signed out").waitFor();
    await page.waitForFunction(() => !document.querySelector(".hero-text button").disabled);
    await page.screenshot({ path: join(artifacts, "sign-in.png") });
    await signIn.click();

    const workspace = page.getByRole("main", { name: "Trading workspace" });
    await workspace.waitFor();
    await page.getByText("$1,234.50").waitFor();
    await page.getByText("+$12.35").waitFor();
    await page.getByText("$65,000.50").waitFor();
    await page.getByText("▲ 1.56%").waitFor();
    await page.locator(".exchange-status", { hasText: "Connected" }).waitFor();
    const quoted = await page.evaluate(() =>
      window.__calls.filter((c) => c.cmd === "set_quote_assets").map((c) => c.args.assets),
    );
    if (JSON.stringify(quoted.at(-1)) !== JSON.stringify(["BTCUSDT", "ETHUSDT", "DOGEUSDT"])) {
      fail(`set_quote_assets sent ${JSON.stringify(quoted)}`);
    }
    await page.getByRole("button", { name: "Agent settings" }).filter({ hasText: "Agent not connected" }).waitFor();
    await page.screenshot({ path: join(artifacts, "workspace.png") });

    // The agent summary opens the agent setup, which asks for the notice first.
    await page.getByRole("button", { name: "Agent settings" }).click();
    await page.getByRole("region", { name: "Agent connection" }).waitFor();
    await page.getByText("I acknowledge this notice and opt in to scheduled runs using my chosen sign-in.").waitFor();
    await page.screenshot({ path: join(artifacts, "agent-setup.png") });
    await page.getByRole("checkbox", { name: /I acknowledge this notice/ }).click();
    await page.getByRole("button", { name: "Connect Claude Code" }).click();
    // Connected from the summary: the settings close and Sheets opens.
    await page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Agent settings" }).filter({ hasText: "Claude Code · ready" }).waitFor();
    await page.getByRole("region", { name: "Sheets" }).waitFor();
    const setup = await page.evaluate(() =>
      window.__calls.filter((c) => c.cmd === "test_agent" || c.cmd === "configure_agent").map((c) => [c.cmd, c.args]),
    );
    if (JSON.stringify(setup) !== JSON.stringify([["test_agent", { kind: "claude" }], ["configure_agent", { kind: "claude", assets: ["BTCUSDT", "ETHUSDT", "DOGEUSDT"] }]])) {
      fail(`the agent setup sent ${JSON.stringify(setup)}`);
    }
    await page.screenshot({ path: join(artifacts, "agent-connected.png") });

    // The application menu's "Settings…" arrives as an event and opens the General section.
    await page.evaluate(() =>
      window.dispatchEvent(new CustomEvent("veltrano:event", { detail: { event: "open-settings", payload: null } })),
    );
    await page.getByRole("dialog", { name: "Settings" }).waitFor();
    await page.getByRole("radio", { name: "Local time" }).check();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "detached" });
    await page.getByLabel("Local clock").waitFor();

    await page.getByRole("button", { name: "STOP" }).click();
    await page.getByText("■ Stopped — quoting paused").waitFor();
    await page.locator(".exchange-status", { hasText: "Connected · stopped" }).waitFor();

    await page.getByRole("button", { name: "Account" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    await page.getByRole("dialog", { name: "Settings" }).waitFor();
    await page.getByRole("button", { name: "Account & security" }).click();
    await page.getByText("Smoke Tester").waitFor();
    await page.screenshot({ path: join(artifacts, "settings.png") });
    await page.getByRole("button", { name: "Sign out of this device" }).click();
    await page.getByRole("button", { name: "Sign in" }).waitFor();
    if (problems.length) fail(`the page reported errors: ${problems.join(" | ")}`);
    await page.close();

    // A core that refuses the snapshot: the sign-in screen with the refusal, never a blank page.
    const refusal = "state not managed for field `core` on command `get_snapshot`";
    const refused = await openPage(context, origin, standIn, { rejectSnapshot: refusal });
    await refused.page.getByRole("alert").filter({ hasText: refusal }).waitFor();
    const button = refused.page.getByRole("button", { name: "Sign in" });
    if (!(await button.isDisabled())) fail("Sign in is enabled without a snapshot");
    await refused.page.screenshot({ path: join(artifacts, "refused.png") });

    await terminalCharts(context, origin, standIn);

    console.log("page smoke test passed");
  } finally {
    await context?.close();
    server?.close();
    await rm(work, { recursive: true, force: true });
  }
}

await import("node:fs/promises").then((fs) => fs.mkdir(artifacts, { recursive: true }));
main().catch(async (error) => {
  console.error("FAIL:", error instanceof Error ? error.message : error);
  await writeFile(join(artifacts, "failure.txt"), String(error?.stack ?? error)).catch(() => {});
  process.exit(1);
});
