// Renders the built page in Debian's chromium against a stand-in bridge, served from 127.0.0.1
// with the desktop shell's content security policy, and walks the shell's main path: sign-in
// screen, sign in, the workspace with prices and figures, STOP, settings, sign out. A second page
// whose core refuses the snapshot must still show the sign-in screen with the refusal.
import { createHash } from "node:crypto";
import { mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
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

async function openPage(context, origin, standIn, options, path = "/") {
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
  await page.goto(origin + path);
  return { page, problems };
}

// Markets: "apply_asset_settings" goes only with the token of the review it saves, and a Make
// settings draft staged for an asset review that is then discarded is discarded only while it is
// still the current draft.
async function marketsCases(page) {
  const calls = (command) => page.evaluate((name) => window.__calls.filter((c) => c.cmd === name).map((c) => c.args), command);
  const makeCalls = async () => (await calls("make_action")).map((args) => args.request.input);
  await page.getByRole("button", { name: "Account menu" }).click();
  await page.getByRole("menuitem", { name: "Settings…" }).click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.getByRole("button", { name: "Markets" }).click();
  const markets = page.getByRole("region", { name: "Shared asset settings" });
  await markets.getByRole("checkbox", { name: "Quote sheets ETHUSDT" }).waitFor();
  const review = markets.getByRole("button", { name: "Review asset changes" });
  if (!(await review.isDisabled())) fail("an unchanged asset list can be reviewed");

  // A discarded review's token is never sent; the save sends the token of the review it shows.
  await markets.getByRole("checkbox", { name: "Quote sheets ETHUSDT" }).check();
  await review.click();
  await markets.getByRole("region", { name: "Exact asset review" }).waitFor();
  await markets.getByRole("button", { name: "Discard asset review" }).click();
  await markets.getByRole("region", { name: "Exact asset review" }).waitFor({ state: "detached" });
  await review.click();
  await markets.getByRole("button", { name: "Save reviewed assets" }).click();
  await markets.getByText("Saved asset settings. Existing withdrawals remain in force; switching an asset on does not publish a new sheet.").waitFor();
  const tokens = await page.evaluate(() => [...window.__assetTokens]);
  const applied = await calls("apply_asset_settings");
  if (tokens.length !== 2 || JSON.stringify(applied) !== JSON.stringify([{ request: { token: tokens[1], makeDraftVersion: null, confirmWidening: false } }])) {
    fail(`apply_asset_settings sent ${JSON.stringify(applied)} after reviews ${JSON.stringify(tokens)}`);
  }
  if (!(await review.isDisabled())) fail("the saved asset list can be reviewed again unchanged");
  await page.screenshot({ path: join(artifacts, "markets-saved.png") });

  // A review that stages a Make draft: discarded while current, the draft goes with it.
  await markets.getByRole("checkbox", { name: "Custom quotes BTCUSDT" }).check();
  await review.click();
  await markets.getByRole("region", { name: "Exact asset review" }).waitFor();
  await markets.getByRole("button", { name: "Discard asset review" }).click();
  await markets.getByRole("region", { name: "Exact asset review" }).waitFor({ state: "detached" });
  // The screen reads the lane's current snapshot just before staging, so that the draft is staged
  // on the revision the lane has then.
  const first = (await makeCalls()).map((input) => [input.action, input.draftVersion ?? null]);
  if (JSON.stringify(first) !== JSON.stringify([["snapshot", null], ["stageSettings", null], ["snapshot", null], ["discardSettings", 2]])) {
    fail(`the current Make draft was not discarded: ${JSON.stringify(first)}`);
  }

  // Staged again, then replaced elsewhere before the discard: the newer draft is left alone.
  await review.click();
  await markets.getByRole("region", { name: "Exact asset review" }).waitFor();
  await page.evaluate(() => window.__standInMake.restage());
  await markets.getByRole("button", { name: "Discard asset review" }).click();
  await markets.getByRole("region", { name: "Exact asset review" }).waitFor({ state: "detached" });
  await markets.getByText("Finish or discard the existing Make settings draft before reviewing asset settings.").waitFor();
  const second = (await makeCalls()).slice(first.length).map((input) => input.action);
  if (JSON.stringify(second) !== JSON.stringify(["snapshot", "stageSettings", "snapshot"])) {
    fail(`a replaced Make draft was touched: ${JSON.stringify(second)}`);
  }
  if ((await calls("apply_asset_settings")).length !== 1) fail("a discarded review was saved");
  await page.screenshot({ path: join(artifacts, "markets-make-draft.png") });
  await page.keyboard.press("Escape");
  await settings.waitFor({ state: "detached" });
}

// An agent reply is outside input: its links, images and HTML must neither navigate the page,
// load anything nor send a command.
const HOSTILE_REPLY = [
  "# Done",
  "Read [the guide](javascript:window.__hostile='link') or https://example.com/steal now.",
  "![tracker](http://127.0.0.1:9/pixel.png)",
  "",
  '<img src="http://127.0.0.1:9/x.png" onerror="window.__hostile=\'img\'">',
  "",
  '<form action="http://127.0.0.1:9/"><button>Send</button></form><a href="#/console">console</a>',
  "",
  "<script>window.__hostile='script'</script>",
  "",
  "| Asset | Edge |",
  "|:--|--:|",
  "| [BTC](http://127.0.0.1:9/) | 0.02 |",
].join("\n");

async function hostileAgentReply(context, origin, standIn) {
  const { page, problems } = await openPage(context, origin, standIn, { chats: { reply: HOSTILE_REPLY } });
  const outside = [];
  page.on("request", (request) => {
    if (!request.url().startsWith(origin)) outside.push(request.url());
  });
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("main", { name: "Trading workspace" }).waitFor();
  await page.getByText("Hey, what do you want to do today?").waitFor();
  await page.getByRole("button", { name: "Ask anything" }).click();
  await page.getByRole("button", { name: "Send", exact: true }).click();
  const turn = page.locator(".chat-turn");
  await turn.getByText("Reply complete").waitFor();
  const sent = await page.evaluate(() => window.__calls.length);
  const url = page.url();

  const reply = turn.locator(".agent-markdown");
  await reply.getByText("the guide").click();
  await reply.getByText("BTC", { exact: true }).click();
  await reply.getByText("tracker").click();
  await page.waitForTimeout(500);

  const found = await reply.evaluate((root) => ({
    reaching: [...root.querySelectorAll("a, img, script, form, iframe, button, input")].map((node) => node.tagName),
    attributes: [...root.querySelectorAll("*")].flatMap((node) =>
      node.getAttributeNames().filter((name) => /^(href|src|action|style)$|^on/.test(name)),
    ),
    heading: root.querySelector(".agent-markdown-heading")?.textContent,
    table: !!root.querySelector(".agent-markdown-table table"),
  }));
  if (found.reaching.length || found.attributes.length) fail(`the reply kept ${JSON.stringify(found)}`);
  if (found.heading !== "Done" || !found.table) fail(`the reply lost its plain parts: ${JSON.stringify(found)}`);
  if (page.url() !== url) fail(`the reply navigated to ${page.url()}`);
  if (await page.evaluate(() => window.__hostile)) fail("the reply ran a script");
  // The agent poll runs every 2 s whatever the reply holds: it repeats the acknowledgment the
  // page already gave, then reads the agent. Anything else came from the reply.
  const { before, after } = await page.evaluate(
    (from) => ({ before: window.__calls.slice(0, from), after: window.__calls.slice(from) }),
    sent,
  );
  const given = before.findLast((call) => call.cmd === "acknowledge_agent_notice");
  const polled = (call) =>
    call.cmd === "get_agent" ||
    (call.cmd === "acknowledge_agent_notice" && given !== undefined && call.args.accepted === given.args.accepted);
  if (!after.every(polled)) fail(`the reply sent ${JSON.stringify(after)}`);
  if (outside.length) fail(`the reply loaded ${JSON.stringify(outside)}`);
  const text = await reply.textContent();
  if (!text.includes("https://example.com/steal")) fail("the reply's link text is missing");
  await page.screenshot({ path: join(artifacts, "hostile-reply.png") });
  // The sheet chat with limits saved: the getting-started steps lead to a preview.
  await page.getByRole("button", { name: "Sheets" }).click();
  await page.getByText("Step 3 of 3").waitFor();
  await page.getByText("Strategy presets").click();
  await page.getByRole("button", { name: "BTC focus" }).click();
  await page.screenshot({ path: join(artifacts, "sheet-chat.png") });
  if (problems.length) fail(`the page reported errors: ${problems.join(" | ")}`);
  await page.close();
}

// The account menu opens an allowed web page, and a maker risk setting is reviewed and saved.
async function accountMenuAndMakerRisk(context, origin, standIn) {
  const { page, problems } = await openPage(context, origin, standIn, { makerRisk: true });
  const signIn = page.getByRole("button", { name: "Sign in" });
  await page.waitForFunction(() => !document.querySelector(".hero-text button")?.disabled);
  await signIn.click();
  await page.getByRole("main", { name: "Trading workspace" }).waitFor();

  const menuButton = page.getByRole("button", { name: "Account menu" });
  await menuButton.focus();
  await page.keyboard.press("ArrowDown");
  const menu = page.getByRole("menu", { name: "Account" });
  await menu.waitFor();
  await menu.getByText("Smoke Tester").waitFor();
  await menu.getByText("Member since").waitFor();
  await page.screenshot({ path: join(artifacts, "account-menu.png") });
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });
  await menuButton.click();
  await page.getByRole("menuitem", { name: "Portfolio ↗" }).click();
  const links = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "open_web_link").map((c) => c.args.url));
  if (JSON.stringify(links) !== JSON.stringify(["https://veltrano.example/portfolio"])) {
    fail(`the account menu opened ${JSON.stringify(links)}`);
  }

  await menuButton.click();
  await page.getByRole("menuitem", { name: "Settings…" }).click();
  await page.getByRole("dialog", { name: "Settings" }).waitFor();
  await page.getByRole("button", { name: "Maker risk" }).click();
  await page.getByRole("heading", { name: "Enforced by the exchange" }).waitFor();
  await page.getByText("Not available yet.").waitFor();
  await page.getByText("Saved monitoring: Off.").waitFor();
  await page.getByLabel("Total daily maker loss limit USD").fill("12.5");
  await page.getByLabel("BTCUSDT 1h max size").fill("6");
  await page.getByRole("button", { name: "Review maker risk limits" }).click();
  const review = page.getByRole("region", { name: "Review maker risk limits" });
  await review.getByText("Total: daily maker loss $12.5;").waitFor();
  await review.getByText("BTCUSDT: per-request horizon sizes 5 / 5 / 4 / 6 / 3 / 3; shared size cap 3.").waitFor();
  await page.screenshot({ path: join(artifacts, "maker-risk-review.png") });
  await page.getByRole("button", { name: "Save reviewed maker risk limits" }).click();
  await page.getByText("Maker risk settings saved. This does not resume quoting.").waitFor();
  const saves = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "save_maker_risk").map((c) => c.args));
  const sent = saves[0];
  if (
    saves.length !== 1 ||
    sent.accountId !== "acct-smoke" ||
    sent.revision !== 1 ||
    sent.policy.activityLimits?.total?.dailyLossLimitUsd !== "12.5" ||
    sent.policy.assets.BTCUSDT.maxSizes[3] !== 6
  ) {
    fail(`save_maker_risk sent ${JSON.stringify(saves)}`);
  }
  // The saved policy is the one shown now, without a draft.
  if (!(await page.getByRole("button", { name: "Review maker risk limits" }).isDisabled())) {
    fail("a draft remained after the save");
  }
  await page.screenshot({ path: join(artifacts, "maker-risk-saved.png") });
  if (problems.length) fail(`the page reported errors: ${problems.join(" | ")}`);
  await page.close();
}

// On Sheets, "apply_agent_plan" goes only from the review's "Go live", with the turn id frozen when
// the review opened, and once even when the native side refuses it.
async function reviewGoLive(context, origin, standIn) {
  const { page, problems } = await openPage(context, origin, standIn, { agentPlan: true });
  const applies = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === "apply_agent_plan").map((c) => c.args));
  const signIn = page.getByRole("button", { name: "Sign in" });
  await signIn.waitFor();
  await page.waitForFunction(() => !document.querySelector(".hero-text button").disabled);
  await signIn.click();
  await page.getByRole("main", { name: "Trading workspace" }).waitFor();
  await page.getByRole("navigation", { name: "Workspace" }).getByRole("button", { name: "Sheets" }).click();
  await page.getByRole("button", { name: "Review plan" }).click();
  const review = page.getByTestId("strategy-review-page");
  await review.getByRole("heading", { name: "Start quoting BTC" }).waitFor();
  await review.getByText("Passes your limits").waitFor();
  await page.screenshot({ path: join(artifacts, "review.png") });

  // A newer preview arrives with the next poll; the review keeps the turn it opened on.
  await page.evaluate(() => window.__standInAgentPlan.addTurn());
  await page.waitForTimeout(2_500);
  await review.getByRole("button", { name: "Edit with agent" }).click();
  await page.getByRole("region", { name: "Edit strategy" }).getByRole("button", { name: "Cancel" }).click();
  if ((await applies()).length) fail(`"apply_agent_plan" was sent before Go live: ${JSON.stringify(await applies())}`);

  const goLive = review.getByRole("button", { name: "Go live" });
  await goLive.click();
  await review.getByRole("alert").first().filter({ hasText: "The exchange refused this plan." }).waitFor();
  if (!(await goLive.isDisabled())) fail("Go live stays enabled after the plan was refused");
  // Polls go on; nothing sends the plan again.
  await page.waitForTimeout(2_500);
  const sent = await applies();
  if (JSON.stringify(sent) !== JSON.stringify([{ turnId: 7 }])) fail(`"apply_agent_plan" sent ${JSON.stringify(sent)}`);
  await page.screenshot({ path: join(artifacts, "review-refused.png") });
  if (problems.length) fail(`the review page reported errors: ${problems.join(" | ")}`);
  await page.close();
}

// The maker terminal against a live sheet: every chart draws with the real library and its data
// table lists the values; the 3-D surface draws with its labels, and a lost WebGL context leaves
// the heat map in its place.
// Make: "goLive" goes only from "Confirm Go live" with the token of the review the page holds
// (a newer review arriving as an event replaces it; an older snapshot or one of another contract
// does not). A refused Go live is never resent by the page; pressing the Setup tab's "Confirm Go
// live" again is the user's own second act, with the same token.
// Signs in on the stand-in and opens the "Market making" workspace.
async function openMarketMaking(page) {
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("main", { name: "Trading workspace" }).waitFor();
  await page.getByRole("button", { name: "Market making", exact: true }).click();
}

// The inputs of the "make_action" calls sent so far whose action is one of `actions`.
async function makeInputs(page, ...actions) {
  const inputs = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "make_action").map((c) => c.args.request.input));
  return inputs.filter((input) => actions.includes(input.action));
}

async function makeGoLive(context, origin, standIn) {
  const { page, problems } = await openPage(context, origin, standIn, { make: { failGoLive: 1 } });
  const goLives = () => makeInputs(page, "goLive");
  await openMarketMaking(page);
  const make = page.getByRole("region", { name: "Custom market making" });
  const activation = make.getByRole("region", { name: "Make activation review" });
  await activation.waitFor();
  await make.getByText("Server time: OK").waitFor();
  await make.getByRole("button", { name: "About requests routed to you" }).click();
  await page.getByRole("region", { name: "Requests routed to you" }).getByText("Buy · 1 payoff block · max payout $1.000000").waitFor();
  await page.keyboard.press("Escape");
  if (await make.getByRole("button", { name: "Confirm Go live" }).count()) fail("Confirm Go live shows before any review");

  await activation.getByRole("button", { name: "Review Go live" }).click();
  const confirmation = activation.getByRole("region", { name: "Go live confirmation" });
  await confirmation.getByText("Configuration 3 · policy 2 · subscriptions sub-1 version 1.").waitFor();
  const held = await page.evaluate(() => window.__standInMakeLane.reissue());
  await page.evaluate(() => window.__standInMakeLane.pushOlder("golive-1"));
  await page.evaluate(() => window.__standInMakeLane.pushOtherContract("golive-9"));
  await page.waitForTimeout(200);
  await page.screenshot({ path: join(artifacts, "make-go-live-review.png") });
  await confirmation.getByRole("button", { name: "Confirm Go live" }).click();
  await make.getByRole("alert").filter({ hasText: "Make is unavailable. Check exchange access and reconciliation." }).waitFor();
  await page.waitForTimeout(500);
  let sent = await goLives();
  if (JSON.stringify(sent) !== JSON.stringify([{ action: "goLive", expectedRevision: 42, reviewToken: held }])) {
    fail(`Go live sent ${JSON.stringify(sent)} with the review ${held} held`);
  }
  await confirmation.getByRole("button", { name: "Confirm Go live" }).click();
  await make.locator(".make-status-strip .make-chip-live", { hasText: "Live" }).waitFor();
  await confirmation.waitFor({ state: "detached" });
  sent = await goLives();
  if (sent.length !== 2 || sent[1].reviewToken !== held) fail(`Go live sent ${JSON.stringify(sent)} after the second press`);
  await make.locator(".make-status-strip").scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(artifacts, "make-live.png") });
  if (problems.length) fail(`the page reported errors: ${problems.join(" | ")}`);
  await page.close();
}

// A Make reply that arrives after a newer "make-snapshot" event does not bring back the older
// revision: "Refresh Make" is answered at the first review's revision after the event has
// delivered a newer review, and "Confirm Go live" sends the newer review's token.
async function makeOutOfOrder(context, origin, standIn) {
  const { page, problems } = await openPage(context, origin, standIn, { make: {} });
  await openMarketMaking(page);
  const make = page.getByRole("region", { name: "Custom market making" });
  const activation = make.getByRole("region", { name: "Make activation review" });
  await activation.waitFor();
  await activation.getByRole("button", { name: "Review Go live" }).click();
  const confirmation = activation.getByRole("region", { name: "Go live confirmation" });
  await confirmation.waitFor();

  await page.evaluate(() => window.__standInHold("make_action", "snapshot"));
  await make.getByRole("button", { name: "Refresh Make" }).click();
  const newer = await page.evaluate(() => window.__standInMakeLane.reissue());
  await page.evaluate(() => window.__standInRelease());
  await make.getByRole("button", { name: "Refresh Make" }).and(page.locator(":enabled")).waitFor();
  await confirmation.getByRole("button", { name: "Confirm Go live" }).click();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "make_action" && c.args.request.input.action === "goLive"));
  const sent = await makeInputs(page, "goLive", "snapshot");
  const goLive = sent.filter((input) => input.action === "goLive");
  if (!sent.some((input) => input.action === "snapshot")) fail("Refresh Make sent no snapshot read");
  if (goLive.length !== 1 || goLive[0].reviewToken !== newer) {
    fail(`Go live sent ${JSON.stringify(goLive)} after the older reply; the newer review is ${newer}`);
  }
  await make.locator(".make-status-strip .make-chip-live", { hasText: "Live" }).waitFor();
  if (problems.length) fail(`the page reported errors: ${problems.join(" | ")}`);
  await page.close();
}

// The guided setup's "Confirm Go live" confirms a review token once, even after a refusal. Runs
// once the Pricing policy tab holds the guided setup.
async function makeGuidedGoLive(context, origin, standIn) {
  const { page, problems } = await openPage(context, origin, standIn, { make: { failGoLive: 1 } });
  const goLives = () => makeInputs(page, "goLive");
  await openMarketMaking(page);
  const make = page.getByRole("region", { name: "Custom market making" });
  await make.getByRole("tab", { name: "Pricing policy" }).click();
  const guided = make.getByRole("region", { name: "Guided pricing setup" });
  if (!(await guided.waitFor({ timeout: 2000 }).then(() => true, () => false))) {
    console.log("guided Go live case skipped: the Pricing policy tab has no guided setup in this build");
    await page.close();
    return;
  }
  await guided.getByRole("button", { name: "Review saved policy" }).click();
  await guided.getByRole("button", { name: "Review Go live with saved policy" }).click();
  const confirmation = guided.getByRole("region", { name: "Guided Go live confirmation" });
  const confirm = confirmation.getByRole("button", { name: "Confirm Go live" });
  await confirm.click();
  await guided.getByText("Activation outcome unconfirmed. Refresh Make; do not confirm again. Nothing is resent automatically.").waitFor();
  if (!(await confirm.isDisabled())) fail("the guided Confirm Go live is enabled again for a token it confirmed");
  await page.waitForTimeout(500);
  const sent = await goLives();
  if (sent.length !== 1 || sent[0].reviewToken !== "golive-1") fail(`the guided Go live sent ${JSON.stringify(sent)}`);
  if (problems.length) fail(`the page reported errors: ${problems.join(" | ")}`);
  await page.close();
}

async function terminalCharts(context, origin, standIn) {
  const { page, problems } = await openPage(context, origin, standIn, { terminal: true });
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("main", { name: "Trading workspace" }).waitFor();
  await page.getByRole("button", { name: "Sheets", exact: true }).click();
  const charts = page.getByRole("region", { name: "Sheet visualizations" });
  await charts.waitFor();
  const camera = page.getByRole("toolbar", { name: "Surface camera" });
  await camera.getByRole("button", { name: "Reset view" }).and(page.locator(":enabled")).waitFor();
  await page.locator(".surface-labels .surface-label", { hasText: "100%" }).waitFor();
  await camera.getByRole("button", { name: "Rotate right" }).click();
  await page.screenshot({ path: join(artifacts, "terminal-surface-3d.png") });
  await page.locator(".surface-canvas").evaluate((canvas) => canvas.getContext("webgl2").getExtension("WEBGL_lose_context").loseContext());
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
  // The rows are made once the disclosure has opened, after the click.
  await offers.locator("tbody tr").first().waitFor();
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

// The Make workspace's Inbox tab: "approveQuote" goes only with the token of the review that binds
// the current draft with unchanged amounts, and once.
async function inboxApproval(context, origin, standIn) {
  const { page, problems } = await openPage(context, origin, standIn, { makeInbox: true });
  const approvals = () =>
    page.evaluate(() => window.__calls.filter((c) => c.cmd === "make_action" && c.args.request.input.action === "approveQuote").map((c) => c.args.request.input));
  await openMarketMaking(page);
  const make = page.getByRole("region", { name: "Custom market making" });
  await make.getByRole("tab", { name: "Inbox (1)" }).click();
  await make.getByRole("button", { name: "Open RFQ rfq-smoke-1" }).click();
  const detail = make.getByRole("region", { name: "RFQ rfq-smoke-1" });
  // The routed structure on the maker's side, with the exchange's bounds.
  await detail.getByText("Exact structure and payoff details").click();
  const terms = detail.getByRole("region", { name: "Structure · Sell" });
  await terms.getByText("Exchange bounds · exact").waitFor();
  await terms.getByText("Gross payout bounds: $0 to $200.000000").waitFor();
  const approve = detail.getByRole("button", { name: "Approve exact quote" });
  // The held review is of draft 1; the item's draft is 2.
  await detail.getByText("Quote review is stale. Request a fresh exact review before approval.").waitFor();
  if (!(await approve.isDisabled())) fail("approval is offered for a review of another draft");
  await detail.getByRole("button", { name: "Review exact quote draft" }).click();
  await detail.getByText("exact draft 2 · config 1").waitFor();
  await page.waitForFunction(() => !document.querySelector("button.make-approve").disabled);
  await page.screenshot({ path: join(artifacts, "inbox-review.png"), fullPage: true });
  // The quote's payoff on the maker's side, net of its premium.
  await detail.getByText("Quote payoff scenarios · before fees").click();
  await detail.getByRole("columnheader", { name: "Net P&L · sell" }).waitFor();

  // Another review arrives with a changed amount: approval waits for a review the user asked for.
  await page.evaluate(() => window.__standInInbox.reprice("41.000000"));
  await detail.getByText("Financial impact or review changed. Request a fresh exact review before approval.").waitFor();
  if (!(await approve.isDisabled())) fail("approval is offered after the amounts changed");
  await detail.getByRole("button", { name: "Review exact quote draft" }).click();
  await page.waitForFunction(() => !document.querySelector("button.make-approve").disabled);
  await approve.click();
  await make.getByRole("list", { name: "Custom RFQ Inbox" }).getByText("Live quote").waitFor();
  await detail.getByText("Published quote q-smoke-1 · version 1 · live").waitFor();
  await page.waitForTimeout(500);
  const sent = await approvals();
  if (JSON.stringify(sent) !== JSON.stringify([{ action: "approveQuote", expectedRevision: 4, rfqId: "rfq-smoke-1", reviewToken: "review-4" }])) {
    fail(`"approveQuote" sent ${JSON.stringify(sent)}`);
  }
  await page.screenshot({ path: join(artifacts, "inbox-live.png"), fullPage: true });
  if (problems.length) fail(`the Make inbox reported errors: ${problems.join(" | ")}`);
  await page.close();
}

// The sheets screen's withdrawals: one asset withdrawn and re-enabled, then every sheet after the
// confirmation; the call log holds exactly those three commands, each under the withdrawal
// revision the workflow showed.
async function sheetWithdrawals(context, origin, standIn) {
  const { page, problems } = await openPage(context, origin, standIn, { terminal: true, withdrawals: true });
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("main", { name: "Trading workspace" }).waitFor();
  await page.getByRole("button", { name: "Sheets", exact: true }).click();
  const terminal = page.getByRole("region", { name: "Maker Sheets terminal" });
  await terminal.locator(".terminal-version", { hasText: "v12" }).waitFor();
  const grid = page.getByRole("region", { name: "Quote grid" });
  const btc = grid.getByRole("row", { name: "BTC" });
  await btc.getByRole("button", { name: /^BTC 5m, [\d.]+ cents estimated/ }).waitFor();
  // The workflow with its withdrawal revision arrives with the agent poll.
  await page.waitForTimeout(2_500);
  await page.screenshot({ path: join(artifacts, "sheets-terminal.png"), fullPage: true });

  await btc.getByRole("button", { name: "Withdraw", exact: true }).click();
  await btc.getByText("Withdrawn by you, not quoting").waitFor();
  await btc.getByText("Re-enable on Sheets when ready").waitFor();
  await page.screenshot({ path: join(artifacts, "sheets-withdrawn.png"), fullPage: true });
  await page.waitForTimeout(2_500);
  await btc.getByRole("button", { name: "Re-enable" }).click();
  await btc.getByRole("button", { name: "Withdraw", exact: true }).waitFor();
  await btc.getByRole("button", { name: /^BTC 5m, [\d.]+ cents estimated/ }).waitFor();
  await page.waitForTimeout(2_500);

  await terminal.getByRole("button", { name: "Withdraw all" }).click();
  const dialog = page.getByRole("dialog", { name: "Withdraw this app’s sheets" });
  await dialog.getByText("Other device keys and existing trades are unaffected.", { exact: false }).waitFor();
  await page.screenshot({ path: join(artifacts, "sheets-withdraw-all.png") });
  await dialog.getByRole("button", { name: "Confirm withdraw all" }).click();
  await dialog.waitFor({ state: "detached" });
  for (const name of ["BTC", "ETH"]) await grid.getByRole("row", { name }).getByText("Withdrawn by you, not quoting").waitFor();
  await terminal.locator(".terminal-state", { hasText: "Not quoting" }).waitFor();
  await page.screenshot({ path: join(artifacts, "sheets-withdrawn-all.png"), fullPage: true });

  const sent = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "sheet_withdrawal_action").map((c) => c.args));
  const expected = [
    { accountId: "acct-smoke", revision: 0, action: { kind: "withdraw", asset: "BTCUSDT" } },
    { accountId: "acct-smoke", revision: 1, action: { kind: "reenable", asset: "BTCUSDT" } },
    { accountId: "acct-smoke", revision: 2, action: { kind: "withdrawAll" } },
  ];
  if (JSON.stringify(sent) !== JSON.stringify(expected)) fail(`"sheet_withdrawal_action" sent ${JSON.stringify(sent)}`);
  if (problems.length) fail(`the sheets screen reported errors: ${problems.join(" | ")}`);
  await page.close();
}

// Where the surface's probability labels sit: they hang at fixed points of the scene, so they move
// exactly when the camera does.
const probabilityLabels = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".surface-labels .surface-axis")]
      .filter((label) => /^\d+%$/.test(label.textContent))
      .map((label) => `${label.textContent} ${label.style.transform}`)
      .join(" | "),
  );

async function labelsMovedFrom(page, before) {
  for (let waited = 0; waited < 5_000; waited += 100) {
    const now = await probabilityLabels(page);
    if (now && now !== before) return now;
    await page.waitForTimeout(100);
  }
  fail(`the surface's camera did not move from ${before}`);
}

const translations = (labels) => [...labels.matchAll(/translate\(([-\d.e]+)px, ([-\d.e]+)px\)/g)].map((m) => [Number(m[1]), Number(m[2])]);

// The pixels of a chart's canvases in the down colour, which only a sell marker uses when every
// candle is up or flat.
const sellMarkerPixels = (card) =>
  card.locator(".chart-host").first().evaluate((host) => {
    let count = 0;
    for (const canvas of host.querySelectorAll("canvas")) {
      if (!canvas.width || !canvas.height) continue;
      const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 0; i < data.length; i += 4) {
        if (Math.abs(data[i] - 0xf0) < 16 && Math.abs(data[i + 1] - 0x52) < 20 && Math.abs(data[i + 2] - 0x5f) < 20 && data[i + 3] > 200) count += 1;
      }
    }
    return count;
  });

// The terminal's charts on held data: the surface's camera buttons move the camera, new data leaves
// a moved camera alone until "Reset view"; a fill 61 s after the last candle's start is listed but
// gets no marker, while one 59 s after does; without curve series every offer-curve horizon is
// disabled.
async function terminalChartCases(context, origin, standIn) {
  const { page, problems } = await openPage(context, origin, standIn, { terminal: true, terminalCases: true });
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("main", { name: "Trading workspace" }).waitFor();
  await page.getByRole("button", { name: "Sheets", exact: true }).click();
  const camera = page.getByRole("toolbar", { name: "Surface camera" });
  await camera.getByRole("button", { name: "Reset view" }).and(page.locator(":enabled")).waitFor();
  await page.locator(".surface-labels .surface-label", { hasText: "Spot 65,000.5" }).waitFor();
  await page.waitForTimeout(600);
  const framed = await probabilityLabels(page);
  if (translations(framed).length !== 5) fail(`the surface shows the probability labels ${framed}`);
  const pixels = async () => createHash("sha1").update(await page.locator(".surface-stage").screenshot()).digest("hex");
  const framedPixels = await pixels();

  let held = framed;
  for (const name of ["Rotate right", "Zoom in", "Rotate left", "Zoom out", "Rotate right", "Zoom in"]) {
    await camera.getByRole("button", { name }).click();
    held = await labelsMovedFrom(page, held);
  }
  await page.waitForTimeout(400);
  if ((await pixels()) === framedPixels) fail("the moved camera drew the same picture");

  // New data with another spot and offset range: the moved camera stays where the user left it.
  await page.evaluate(() => window.__standInTerminal.setPrice("66300.00"));
  await page.locator(".surface-labels .surface-label", { hasText: "Spot 66,300" }).waitFor();
  await page.waitForTimeout(800);
  const afterData = await probabilityLabels(page);
  if (afterData !== held) fail(`new data moved the user's camera from ${held} to ${afterData}`);
  await page.screenshot({ path: join(artifacts, "terminal-surface-moved.png") });

  // "Reset view" frames the data again, as when it first drew.
  await camera.getByRole("button", { name: "Reset view" }).click();
  const reset = await labelsMovedFrom(page, held);
  const [first, again] = [translations(framed), translations(reset)];
  if (first.some(([x, y], i) => Math.abs(x - again[i][0]) > 1 || Math.abs(y - again[i][1]) > 1)) {
    fail(`"Reset view" framed the labels at ${reset}, first framed at ${framed}`);
  }

  // Fills: one 61 s after the only candle's start has no bar, and none of the closes is later.
  await page.getByRole("tab", { name: "Candles" }).click();
  const candles = page.getByRole("region", { name: "BTC candles & fills" });
  await candles.locator(".chart-host canvas").first().waitFor();
  await candles.getByText("View chart data").click();
  const late = await page.evaluate(() => window.__standInTerminal.addFill(61));
  const fillRow = (strike) => candles.locator("tr", { has: page.getByRole("button", { name: Number(strike).toLocaleString("en-US", { minimumFractionDigits: 2 }) }) });
  await fillRow(late).getByRole("cell", { name: "Sell" }).waitFor();
  await page.waitForTimeout(1_000);
  if ((await fillRow(late).getAttribute("data-placed")) !== null) fail("a fill 61 s after the last candle was placed on a bar");
  if ((await sellMarkerPixels(candles)) !== 0) fail("a fill 61 s after the last candle got a marker");
  await page.screenshot({ path: join(artifacts, "terminal-late-fill.png") });
  // A fill 59 s after the candle's start sits on it, with its marker drawn.
  const onBar = await page.evaluate(() => window.__standInTerminal.addFill(59));
  await fillRow(onBar).and(page.locator("[data-placed]")).waitFor();
  let marked = 0;
  for (let waited = 0; waited < 5_000 && marked === 0; waited += 200) {
    await page.waitForTimeout(200);
    marked = await sellMarkerPixels(candles);
  }
  if (marked === 0) fail("a fill 59 s after the candle's start drew no marker");
  if ((await fillRow(late).getAttribute("data-placed")) !== null) fail("the fill 61 s after the last candle was placed later");
  await page.screenshot({ path: join(artifacts, "terminal-fill-markers.png") });

  // Offer curves: every horizon with series is enabled; without a price there are none.
  await page.getByRole("tab", { name: "Curves" }).click();
  await page.getByRole("button", { name: "Offer curves" }).click();
  const offers = page.getByRole("region", { name: "BTC offer curves" });
  const horizons = offers.getByRole("group", { name: "Curve horizon" }).getByRole("button");
  const enabled = () => horizons.evaluateAll((buttons) => buttons.map((button) => `${button.textContent}:${!button.disabled}`).join(" "));
  await offers.locator(".chart-host canvas").first().waitFor();
  if ((await enabled()) !== "1m:true 5m:true 15m:true 1h:true 4h:true 1d:true") fail(`the offer curve horizons are ${await enabled()}`);
  await page.evaluate(() => window.__standInTerminal.setPrice(null));
  await offers.getByText("No curves available for this horizon.").waitFor();
  if ((await enabled()) !== "1m:false 5m:false 15m:false 1h:false 4h:false 1d:false") fail(`without series the offer curve horizons are ${await enabled()}`);
  await page.screenshot({ path: join(artifacts, "terminal-offers-unavailable.png") });
  await page.evaluate(() => window.__standInTerminal.setPrice("66300.00"));
  await offers.locator(".chart-host canvas").first().waitFor();
  if ((await enabled()) !== "1m:true 5m:true 15m:true 1h:true 4h:true 1d:true") fail(`with series again the offer curve horizons are ${await enabled()}`);
  if (problems.length) fail(`the terminal reported errors: ${problems.join(" | ")}`);
  await page.close();
}

// The sign-in artwork's page canvas: how many of its pixels are lit dots in cream.
const artworkDots = (page) =>
  page.locator("canvas.sign-in-artwork").evaluate((canvas) => {
    if (!canvas.width || !canvas.height) return 0;
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] > 200 && data[i + 1] > 200 && data[i + 2] > 190 && data[i + 3] > 200) count += 1;
    return count;
  });

async function waitForDots(page, what) {
  for (let waited = 0; waited < 10_000; waited += 200) {
    if ((await artworkDots(page)) > 500) return;
    await page.waitForTimeout(200);
  }
  fail(`${what}: the sign-in artwork drew no dots`);
}

// The page's script chunks fetched so far, by name.
function chunkLog(context, origin) {
  const chunks = [];
  context.on("request", (request) => {
    const url = new URL(request.url());
    if (url.origin === origin && url.pathname.startsWith("/assets/")) chunks.push(url.pathname.slice("/assets/".length));
  });
  return (name) => chunks.some((chunk) => chunk.startsWith(`${name}-`));
}

// Every WebGL context the page creates, kept where the test can lose it (the artwork's renderer
// draws on a canvas of its own, outside the document).
const RECORD_WEBGL = `(() => {
  const getContext = HTMLCanvasElement.prototype.getContext;
  window.__webglContexts = [];
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    const context = getContext.call(this, kind, ...rest);
    if (context && String(kind).startsWith("webgl")) window.__webglContexts.push(context);
    return context;
  };
})();`;

// A WebGL context lost on the sign-in screen: the artwork goes on in 2-D without a visible error.
async function signInContextLost(context, origin, standIn) {
  const fetched = chunkLog(context, origin);
  const { page, problems } = await openPage(context, origin, standIn, {});
  await page.addInitScript(RECORD_WEBGL);
  await page.reload();
  await page.getByRole("button", { name: "Sign in" }).waitFor();
  await waitForDots(page, "with WebGL");
  if (!fetched("hero3d") || fetched("fallback2d")) fail("the sign-in artwork did not start in 3-D");
  const lost = await page.evaluate(() =>
    window.__webglContexts.filter((gl) => {
      const extension = gl.getExtension("WEBGL_lose_context");
      extension?.loseContext();
      return !!extension;
    }).length,
  );
  if (lost === 0) fail("the artwork's WebGL context could not be lost");
  for (let waited = 0; waited < 10_000 && !fetched("fallback2d"); waited += 200) await page.waitForTimeout(200);
  if (!fetched("fallback2d")) fail("a lost WebGL context left the sign-in artwork without its 2-D fallback");
  await page.waitForTimeout(500);
  await waitForDots(page, "after the context was lost");
  if ((await page.getByRole("alert").count()) > 0) fail(`the sign-in screen shows ${await page.getByRole("alert").allTextContents()}`);
  await page.screenshot({ path: join(artifacts, "sign-in-context-lost.png") });
  if (problems.length) fail(`the sign-in screen reported errors: ${problems.join(" | ")}`);
  await page.close();
}

// The 3-D library says so on the console when it cannot have a WebGL context; the page falls back.
const NO_WEBGL_NOTICE = /^THREE\.WebGLRenderer: (Error creating WebGL context\.|A WebGL context could not be created\.)/;

// A browser without WebGL: the sign-in artwork draws in 2-D, and the surface is the heat map.
async function withoutWebGL(origin, standIn) {
  const browser = await chromium.launch({ executablePath: BROWSER, headless: true, args: [...FLAGS, "--disable-webgl"] });
  try {
    const context = await browser.newContext({ viewport: { width: 1320, height: 880 } });
    const fetched = chunkLog(context, origin);
    const { page, problems } = await openPage(context, origin, standIn, { terminal: true });
    if (await page.evaluate(() => !!document.createElement("canvas").getContext("webgl2") || !!document.createElement("canvas").getContext("webgl"))) {
      fail("the browser launched without WebGL still offers it");
    }
    await page.getByRole("button", { name: "Sign in" }).waitFor();
    await waitForDots(page, "without WebGL");
    if (!fetched("fallback2d")) fail("without WebGL the sign-in artwork is not the 2-D one");
    await page.screenshot({ path: join(artifacts, "sign-in-2d.png") });
    await page.waitForFunction(() => !document.querySelector(".hero-text button")?.disabled);
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByRole("main", { name: "Trading workspace" }).waitFor();
    await page.getByRole("button", { name: "Sheets", exact: true }).click();
    await page.getByText("WebGL unavailable. Showing the 2D probability heatmap.").waitFor();
    const cells = await page.locator(".surface-heatmap button").count();
    if (cells !== 66) fail(`without WebGL the heat map has ${cells} cells`);
    if ((await page.locator(".surface-canvas").count()) !== 0) fail("without WebGL the surface kept its canvas");
    const cameraEnabled = await page.getByRole("toolbar", { name: "Surface camera" }).getByRole("button").evaluateAll((buttons) => buttons.filter((b) => !b.disabled).length);
    if (cameraEnabled !== 0) fail(`without WebGL ${cameraEnabled} camera buttons are enabled`);
    await page.screenshot({ path: join(artifacts, "terminal-surface-no-webgl.png") });
    const errors = problems.filter((problem) => !NO_WEBGL_NOTICE.test(problem));
    if (errors.length) fail(`without WebGL the page reported errors: ${errors.join(" | ")}`);
    await page.close();
  } finally {
    await browser.close();
  }
}

// Take: "accept" goes only from the exact confirmation, with its token; a failed accept sends
// "load" and the paged refresh, and is never sent again.
async function takeAccept(context, origin, standIn) {
  const { page, problems } = await openPage(context, origin, standIn, { take: true });
  const takeInputs = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === "take_action").map((c) => c.args.input));
  const accepts = async () => (await takeInputs()).filter((input) => input.action === "accept");
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("main", { name: "Trading workspace" }).waitFor();
  await page.getByRole("button", { name: "Build a structure" }).click();
  const workspace = page.getByRole("region", { name: "Take workspace" });
  await workspace.waitFor();
  await workspace.getByText("Exchange bounds · exact").first().waitFor();
  await workspace.getByText("Draft saved on this computer.").waitFor();
  await page.screenshot({ path: join(artifacts, "take-workspace.png") });

  await workspace.getByRole("button", { name: /^rfq-1 · open/ }).click();
  const request = workspace.getByRole("region", { name: "Request quotes" });
  await request.getByRole("button", { name: "Accept quote q-1 v1" }).click();
  const dialog = page.getByRole("dialog", { name: "Confirm exact quote" });
  await dialog.waitFor();
  await dialog.getByText("Total premium $4.2 · requester fees $0 · collateral $4.2").waitFor();
  if ((await accepts()).length) fail(`"accept" was sent before the confirmation: ${JSON.stringify(await accepts())}`);
  await page.screenshot({ path: join(artifacts, "take-confirmation.png") });

  await dialog.getByRole("button", { name: "Confirm accept quote" }).click();
  await workspace.getByRole("alert").filter({ hasText: "Accept outcome unknown." }).waitFor();
  await workspace.getByText("rfq-1 · Accept outcome unconfirmed · checking exchange status", { exact: false }).first().waitFor();
  if (!(await request.getByRole("button", { name: "Accept quote q-1 v1" }).isDisabled())) fail("Accept stays enabled while the accept is unconfirmed");
  // The timed refresh goes on; nothing sends the accept again.
  await page.waitForTimeout(6_000);
  const sent = await takeInputs();
  const acceptAt = sent.findIndex((input) => input.action === "accept");
  const after = sent.slice(acceptAt + 1).map((input) => input.action);
  if (JSON.stringify(await accepts()) !== JSON.stringify([{ action: "accept", confirmation: "token-1" }])) fail(`"accept" sent ${JSON.stringify(await accepts())}`);
  if (after[0] !== "load" || !after.includes("refresh")) fail(`after the failed accept the page sent ${JSON.stringify(after)}`);
  await page.screenshot({ path: join(artifacts, "take-unconfirmed.png") });
  if (problems.length) fail(`the Take workspace reported errors: ${problems.join(" | ")}`);
  await page.close();
}

async function main() {
  const work = await mkdtemp(join(tmpdir(), "veltrano-smoke-"));
  // The page the native build already built and embedded (SMOKE_DIST, as scripts/test passes it),
  // or a fresh build of it here.
  const dist = process.env.SMOKE_DIST ? resolve(process.env.SMOKE_DIST) : join(work, "dist");
  let server;
  let context;
  try {
    if (!process.env.SMOKE_DIST) {
      await build({ root: uiRoot, logLevel: "error", build: { outDir: dist, emptyOutDir: true } });
    }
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
    // Connected from the summary: the settings close and Sheets opens on the review, the chat over it.
    await page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Agent settings" }).filter({ hasText: "Claude Code · ready" }).waitFor();
    await page.getByRole("region", { name: "Edit strategy" }).waitFor();
    const setup = await page.evaluate(() =>
      window.__calls.filter((c) => c.cmd === "test_agent" || c.cmd === "configure_agent").map((c) => [c.cmd, c.args]),
    );
    if (JSON.stringify(setup) !== JSON.stringify([["test_agent", { kind: "claude" }], ["configure_agent", { kind: "claude", assets: ["BTCUSDT", "ETHUSDT", "DOGEUSDT"] }]])) {
      fail(`the agent setup sent ${JSON.stringify(setup)}`);
    }
    await page.screenshot({ path: join(artifacts, "agent-connected.png") });
    await marketsCases(page);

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

    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Settings…" }).click();
    await page.getByRole("dialog", { name: "Settings" }).waitFor();
    await page.getByRole("button", { name: "Account & security" }).click();
    await page.getByRole("dialog", { name: "Settings" }).getByText("Smoke Tester").waitFor();
    await page.screenshot({ path: join(artifacts, "settings.png") });
    await page.getByRole("button", { name: "Sign out of this device" }).click();
    await page.getByRole("button", { name: "Sign in" }).waitFor();
    if (problems.length) fail(`the page reported errors: ${problems.join(" | ")}`);
    await page.close();

    await reviewGoLive(context, origin, standIn);
    await makeGoLive(context, origin, standIn);
    await makeGuidedGoLive(context, origin, standIn);
    await makeOutOfOrder(context, origin, standIn);
    await accountMenuAndMakerRisk(context, origin, standIn);

    // A core that refuses the snapshot: the sign-in screen with the refusal, never a blank page.
    const refusal = "state not managed for field `core` on command `get_snapshot`";
    const refused = await openPage(context, origin, standIn, { rejectSnapshot: refusal });
    await refused.page.getByRole("alert").filter({ hasText: refusal }).waitFor();
    const button = refused.page.getByRole("button", { name: "Sign in" });
    if (!(await button.isDisabled())) fail("Sign in is enabled without a snapshot");
    await refused.page.screenshot({ path: join(artifacts, "refused.png") });

    await hostileAgentReply(context, origin, standIn);
    await terminalCharts(context, origin, standIn);
    await inboxApproval(context, origin, standIn);
    await sheetWithdrawals(context, origin, standIn);
    await terminalChartCases(context, origin, standIn);
    await signInContextLost(context, origin, standIn);
    await withoutWebGL(origin, standIn);
    await takeAccept(context, origin, standIn);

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
