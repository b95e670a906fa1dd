// Every report page in a real browser, for a small imported log and for generated data: no
// console error and no content security policy violation, a drawn chart, controls that lead to
// the right addresses, pages that fit a desktop and a phone window, and log text that shows as
// text and never runs.
import { chromium } from 'playwright-core';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { createServer as createHttpServer, request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const binary = process.argv[2];
const artifacts = 'test-artifacts/e2e';
const reports = ['summary', 'location', 'new-vs-returning', 'browser-os', 'device-types', 'channels',
  'source-medium', 'referrals', 'campaigns', 'all-pages', 'landing-pages', 'exit-pages',
  'traffic', 'crawlers', 'errors', 'files'];
const payload = '<script>window.__xss=1;alert("xss")</script>';

let failures = 0;
// E2E_ONLY=regex runs only the checks whose names match (while working on one page).
const only = process.env.E2E_ONLY ? new RegExp(process.env.E2E_ONLY) : null;
async function check(name, fn) {
  if (only && !only.test(name)) return;
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}\n     ${String(e.message || e).split('\n').join('\n     ')}`);
  }
}

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

function run(dir, args, input) {
  const r = spawnSync(binary, args, { cwd: dir, input, env: { PATH: process.env.PATH, HOME: dir, DATABASE_URL: `sqlite3://${dir}/e2e.db` } });
  if (r.status !== 0) throw new Error(`hitloom ${args.join(' ')}: ${r.stdout}${r.stderr}`);
}

async function startServer(dir, extra = [], env = {}) {
  const port = await freePort();
  const child = spawn(binary, ['server', ...extra], {
    cwd: dir,
    env: { PATH: process.env.PATH, HOME: dir, DATABASE_URL: `sqlite3://${dir}/e2e.db`, WEB_HOST: '127.0.0.1', WEB_PORT: String(port), ...env },
    stdio: 'ignore',
  });
  for (let i = 0; i < 200; i++) {
    try { await fetch(`http://127.0.0.1:${port}/favicon.ico`); return { child, base: `http://127.0.0.1:${port}` }; } catch { await new Promise((r) => setTimeout(r, 50)); }
  }
  child.kill('SIGKILL');
  throw new Error('server did not start');
}

// A combined-format log of a few visitors over the last days; each visitor also fetches a style
// sheet after its first page, as browsers do (sessions of clients that never do are dropped).
function makeLog() {
  const lines = [];
  const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const stamp = (d) => {
    const p = (n) => String(n).padStart(2, '0');
    return `${p(d.getUTCDate())}/${months[d.getUTCMonth()]}/${d.getUTCFullYear()}:${p(d.getUTCHours())}:${p(d.getUTCMinutes())}:${p(d.getUTCSeconds())} +0000`;
  };
  const agents = [
    'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36',
    'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15',
    'Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0',
  ];
  const pages = ['/', '/about', '/blog/one', '/blog/two', '/contact', '/pricing'];
  const referrers = ['-', 'https://www.google.com/', 'https://www.facebook.com/', 'https://news.example.net/item'];
  const now = Date.now();
  let n = 0;
  for (let day = 1; day <= 5; day++) {
    for (let v = 0; v < 15; v++) {
      const ip = `10.1.${day}.${v + 1}`;
      const ua = agents[v % agents.length];
      let t = new Date(now - day * 86400000 + v * 600000);
      const ref = referrers[v % referrers.length];
      const count = 1 + (v % 4);
      for (let p = 0; p < count; p++) {
        const path = pages[(v + p + day) % pages.length] + (v % 5 === 0 && p === 0 ? '?utm_source=news&utm_medium=email&utm_campaign=spring' : '');
        lines.push(`${ip} - - [${stamp(t)}] "GET ${path} HTTP/1.1" 200 512 "${p === 0 ? ref : 'https://site.example' + pages[0]}" "${ua}"`);
        if (p === 0) lines.push(`${ip} - - [${stamp(t)}] "GET /style.css HTTP/1.1" 200 100 "-" "${ua}"`);
        t = new Date(t.getTime() + 30000 + 1000 * (n++ % 50));
      }
    }
  }
  return lines.join('\n') + '\n';
}

// Log text that tries to become markup or script everywhere it can land.
function makeHostileLog() {
  const d = new Date(Date.now() - 86400000);
  const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const p = (n) => String(n).padStart(2, '0');
  const stamp = (s) => `${p(d.getUTCDate())}/${months[d.getUTCMonth()]}/${d.getUTCFullYear()}:10:00:${p(s)} +0000`;
  const enc = encodeURIComponent(payload);
  const ua = `Mozilla/5.0 (Windows NT 10.0) Chrome/120.0 ${payload.replace(/"/g, "'")} & 'q'`;
  return [
    `10.9.9.9 - - [${stamp(1)}] "GET /x${payload.replace(/"/g, '%22').replace(/ /g, '%20')}&a='b' HTTP/1.1" 200 1 "https://evil.example/${enc}?q=%3Cscript%3E&x=%22y%22" "${ua}"`,
    `10.9.9.9 - - [${stamp(2)}] "GET /s.css HTTP/1.1" 200 1 "-" "${ua}"`,
    `10.9.9.9 - - [${stamp(9)}] "GET /y?utm_source=${enc}&utm_medium=${enc}&utm_campaign=${enc} HTTP/1.1" 200 1 "https://evil.example/${enc}" "${ua}"`,
  ].join('\n') + '\n';
}

async function chartDrawn(page, id) {
  return page.evaluate((canvasId) => {
    const c = document.getElementById(canvasId);
    if (!c) return false;
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
    return false;
  }, id);
}

// axe-core runs inside the page through the debugging protocol, which no page policy stops.
const axeSource = readFileSync('node_modules/axe-core/axe.min.js', 'utf8');
async function axeViolations(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
}

// Presses Tab until the focus comes round again (at most `limit` times) and returns what took it.
async function tabOrder(page, limit = 400) {
  const seen = [];
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const key = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return null;
      if (!e.dataset.tabKey) e.dataset.tabKey = String(Math.random());
      return e.dataset.tabKey;
    });
    // A date field takes one Tab for each of its parts.
    if (key !== null && key === seen[seen.length - 1]) continue;
    if (key === null || seen.includes(key)) break;
    seen.push(key);
  }
  return seen;
}

// Visible controls and links smaller than 24 x 24 pixels, the least a finger can hit.
async function smallTargets(page) {
  return page.evaluate(() => [...document.querySelectorAll('a[href], button, select, input, label[for]')]
    .filter((e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden'
      && getComputedStyle(e).opacity !== '0')
    .map((e) => ({ e, r: e.getBoundingClientRect() }))
    .filter(({ r }) => r.width < 24 || r.height < 24)
    .map(({ e, r }) => `${e.outerHTML.slice(0, 70)}: ${Math.round(r.width)} x ${Math.round(r.height)}`));
}

const userData = mkdtempSync(join(tmpdir(), 'hitloom-e2e-profile-'));
const phoneData = mkdtempSync(join(tmpdir(), 'hitloom-e2e-phone-'));
const browserArgs = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
// A fresh profile each run (playwright passes it as --user-data-dir).
const browser = await chromium.launchPersistentContext(userData, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: browserArgs,
});

// Every page reports what the content security policy refused (an inline script or handler, a
// style attribute, a foreign source) as a console error, which the checks collect and fail on.
function reportPolicyViolations() {
  document.addEventListener('securitypolicyviolation', (e) => {
    console.error(`CSP violation: ${e.violatedDirective} refused ${e.blockedURI || 'inline'} at ${e.sourceFile}:${e.lineNumber}`);
  });
}
await browser.addInitScript(reportPolicyViolations);

async function openPage(url, errors) {
  const page = await browser.newPage();
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => { errors.push(`dialog: ${d.message()}`); d.dismiss(); });
  const response = await page.goto(url);
  const policy = response.headers()['content-security-policy'] || '';
  if (!policy.includes("default-src 'self'")) errors.push(`no content security policy on ${url}`);
  return page;
}

const dirs = [];
const children = [];
// Servers never outlive the script, however it ends (a closed output pipe included).
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); });
try {
  // Imported log, two properties.
  const dir = mkdtempSync(join(tmpdir(), 'hitloom-e2e-'));
  dirs.push(dir);
  run(dir, ['ap', 'first site']);
  run(dir, ['ap', 'second site']);
  run(dir, ['import', 'first site'], makeLog());
  run(dir, ['ap', 'hostile']);
  run(dir, ['import', 'hostile'], makeHostileLog());
  const real = await startServer(dir);
  children.push(real.child);
  const fake = await startServer(dir, ['--fake']);
  children.push(fake.child);

  for (const [label, site] of [['imported', real], ['fake', fake]]) {
    for (const report of reports) {
      await check(`${label} ${report}: loads without errors and draws its chart`, async () => {
        const errors = [];
        const page = await openPage(`${site.base}/1/last-7/${report}/`, errors);
        assert.equal(await page.title(), `${await page.locator('h2').textContent()} - Hitloom`);
        assert.ok(await chartDrawn(page, 'dailyChart'), 'daily chart is empty');
        if (report === 'summary') assert.ok(await chartDrawn(page, 'audience-nvr-chart'), 'pie is empty');
        await page.screenshot({ path: `${artifacts}/${label}-${report}.png`, fullPage: true });
        assert.deepEqual(errors, []);
        await page.close();
      });
    }
  }

  // Every report fits a desktop window and a phone: no horizontal scrolling of the page (a wide
  // table scrolls inside its own box), and on the phone the menu folds away behind a button.
  const widths = [[1280, 800], [390, 844]];
  for (const [label, site] of [['imported', real], ['fake', fake]]) {
    for (const [width, height] of widths) {
      for (const report of reports) {
        await check(`${label} ${report} at ${width} px: fits the window`, async () => {
          const errors = [];
          const page = await browser.newPage();
          page.on('pageerror', (e) => errors.push(String(e)));
          page.on('console', (m) => { if (m.text().startsWith('CSP violation')) errors.push(m.text()); });
          await page.setViewportSize({ width, height });
          // A secondary dimension gives the widest table.
          for (const view of ['', '?d2=browser']) {
            await page.goto(`${site.base}/1/last-7/${report}/${view}`);
            const sizes = await page.evaluate(() => ({
              document: document.documentElement.scrollWidth,
              body: document.body.scrollWidth,
              window: document.documentElement.clientWidth,
              chart: document.getElementById('dailyChart').getBoundingClientRect().right,
            }));
            assert.ok(sizes.document <= sizes.window && sizes.body <= sizes.window,
              `document ${sizes.document} px, body ${sizes.body} px, window ${sizes.window} px (${view})`);
            assert.ok(sizes.chart <= sizes.window, `chart ends at ${sizes.chart} px (${view})`);
            if (view === '') {
              await page.screenshot({ path: `${artifacts}/${label}-${report}-${width}.png`, fullPage: true });
            }
          }
          const menu = page.locator('ul.menu');
          if (width < 600) {
            assert.ok(!(await menu.isVisible()), 'the menu is folded away');
            await page.click('label[for="menu-toggle"]');
            assert.ok(await menu.isVisible(), 'the menu button opens the menu');
          } else {
            assert.ok(await menu.isVisible(), 'the menu shows');
            assert.ok(!(await page.locator('label[for="menu-toggle"]').isVisible()), 'no menu button');
          }
          assert.deepEqual(errors, []);
          await page.close();
        });
      }
    }
  }

  // Phones as phones are: a 390 px screen at three device pixels per CSS pixel, touch and the
  // mobile viewport rules (without a viewport tag the page would be laid out 980 px wide and
  // shrunk). Every report in both schemes: the page is as wide as the screen and never scrolls
  // sideways, the chart and the grid fit, every target is big enough for a finger, the menu opens
  // with a tap, and axe-core finds nothing serious.
  const phone = await chromium.launchPersistentContext(phoneData, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: browserArgs,
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 3,
    isMobile: true,
    hasTouch: true,
  });
  await phone.addInitScript(reportPolicyViolations);
  try {
    for (const scheme of ['light', 'dark']) {
      for (const report of reports) {
        await check(`${report} on a phone in the ${scheme} scheme: fits, taps, axe finds nothing serious`, async () => {
          const errors = [];
          const page = await phone.newPage();
          await page.emulateMedia({ colorScheme: scheme });
          page.on('pageerror', (e) => errors.push(String(e)));
          page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
          for (const view of ['', '?d2=browser&cmp=previous']) {
            await page.goto(`${real.base}/1/last-7/${report}/${view}`);
            const sizes = await page.evaluate(() => {
              const right = (id) => { const e = document.getElementById(id); return e ? e.getBoundingClientRect().right : 0; };
              return {
                layout: window.innerWidth,
                document: document.documentElement.scrollWidth,
                window: document.documentElement.clientWidth,
                chart: right('dailyChart'),
                grid: right('time-of-day') && document.querySelector('table.hour-grid').getBoundingClientRect().right,
              };
            });
            assert.equal(sizes.layout, 390, 'laid out at the width of the screen');
            assert.ok(sizes.document <= sizes.window, `document ${sizes.document} px in ${sizes.window} px (${view})`);
            assert.ok(sizes.chart <= sizes.window, `chart ends at ${sizes.chart} px (${view})`);
            assert.ok(sizes.grid <= sizes.window, `grid ends at ${sizes.grid} px (${view})`);
            assert.deepEqual(await smallTargets(page), [], `targets under 24 px (${view})`);
            assert.deepEqual(await axeViolations(page), [], `${scheme} ${report}${view}`);
          }
          if (report === 'summary') {
            assert.ok(await chartDrawn(page, 'dailyChart'), 'daily chart is empty');
            assert.ok(await chartDrawn(page, 'audience-nvr-chart'), 'pie is empty');
          }
          await page.screenshot({ path: `${artifacts}/phone-${scheme}-${report}-390.png`, fullPage: true });
          const menu = page.locator('ul.menu');
          assert.ok(!(await menu.isVisible()), 'the menu is folded away');
          await page.tap('label[for="menu-toggle"]');
          assert.ok(await menu.isVisible(), 'a tap on the menu button opens the menu');
          assert.deepEqual(await smallTargets(page), [], 'menu targets under 24 px');
          const other = reports[(reports.indexOf(report) + 1) % reports.length];
          await Promise.all([page.waitForNavigation(), page.tap(`ul.menu a[href="/1/last-7/${other}/"]`)]);
          assert.equal(new URL(page.url()).pathname, `/1/last-7/${other}/`);
          assert.deepEqual(errors, []);
          await page.close();
        });
      }
    }
  } finally {
    await phone.close();
  }

  const base = real.base;
  const nav = async (url, act) => {
    const errors = [];
    const page = await openPage(url, errors);
    await Promise.all([page.waitForNavigation(), act(page)]);
    const target = new URL(page.url()).pathname + new URL(page.url()).search;
    await page.close();
    assert.deepEqual(errors, []);
    return target;
  };

  // Errors and an empty property as pages of the site, in both schemes and on a phone.
  for (const [width, height] of widths) {
    for (const scheme of ['light', 'dark']) {
      await check(`error page and empty property at ${width} px in the ${scheme} scheme`, async () => {
        const errors = [];
        const page = await browser.newPage();
        await page.setViewportSize({ width, height });
        await page.emulateMedia({ colorScheme: scheme });
        page.on('pageerror', (e) => errors.push(String(e)));
        const answer = await page.goto(`${base}/1/LAST-7/summary/`);
        assert.equal(answer.status(), 404);
        assert.equal(await page.textContent('h1'), 'Page not found');
        assert.match(await page.textContent('#error-page .status'), /^Error 404: Not Found$/);
        const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(background, scheme === 'dark' ? 'rgb(18, 20, 23)' : 'rgb(255, 255, 255)');
        assert.deepEqual(await axeViolations(page), [], 'error page');
        assert.deepEqual(await smallTargets(page), []);
        await page.screenshot({ path: `${artifacts}/error-${scheme}-${width}.png`, fullPage: true });
        await Promise.all([page.waitForNavigation(), page.click('text=Back to the reports')]);
        assert.equal(new URL(page.url()).pathname, '/1/last-7/summary/');

        await page.goto(`${base}/2/last-7/summary/`);
        assert.equal(await page.textContent('#empty-property code'), "cat access.log | hitloom import 'second site'");
        assert.equal(await page.locator('#dailyChart').count(), 0, 'no empty chart');
        assert.deepEqual(await axeViolations(page), [], 'empty property');
        await page.screenshot({ path: `${artifacts}/empty-${scheme}-${width}.png`, fullPage: true });
        assert.deepEqual(errors, []);
        await page.close();
      });
    }
  }
  await check('all properties: listed with their page views, sorted and filtered', async () => {
    const errors = [];
    const page = await openPage(`${base}/1/last-7/summary/`, errors);
    await Promise.all([page.waitForNavigation(), page.click('#all-sites')]);
    assert.equal(page.url(), `${base}/sites/`);
    const names = () => page.locator('#sites-table tbody tr:visible td:first-child').allTextContents();
    for (const name of ['first site', 'second site', 'hostile']) assert.ok((await names()).includes(name), name);
    // Most views of the last 7 days first, then the other way round.
    await page.click('button[data-sort="last7"]');
    assert.equal((await names())[0], 'first site');
    assert.equal(await page.locator('th[aria-sort]').getAttribute('aria-sort'), 'descending');
    await page.click('button[data-sort="last7"]');
    assert.notEqual((await names())[0], 'first site');
    await page.click('button[data-sort="name"]');
    const sorted = await names();
    assert.deepEqual(sorted, [...sorted].sort((a, b) => b.localeCompare(a)));
    await page.fill('#sites-filter', 'SECOND');
    assert.deepEqual(await names(), ['second site']);
    await page.fill('#sites-filter', '');
    assert.ok((await names()).length >= 3);
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(errors, []);
    await page.close();
  });
  await check('an address without its last slash and a property address lead to pages', async () => {
    const page = await browser.newPage();
    await page.goto(`${base}/1/last-30/all-pages?rc=25`);
    assert.equal(page.url(), `${base}/1/last-30/all-pages/?rc=25`);
    await page.goto(`${base}/1/`);
    assert.equal(page.url(), `${base}/1/last-7/summary/`);
    await page.close();
  });
  await check('a property just added is in the selector at once', async () => {
    run(dir, ['ap', 'brand new']);
    await new Promise((r) => setTimeout(r, 1100));
    const page = await browser.newPage();
    await page.goto(`${base}/1/last-7/summary/`);
    const names = await page.locator('#propertySelector option').allTextContents();
    assert.ok(names.includes('brand new'), names.join(', '));
    await page.close();
  });

  await check('range control: typed dates reach their range, which the control then shows', async () => {
    const errors = [];
    const page = await openPage(`${base}/1/last-7/all-pages/?rc=25`, errors);
    await page.fill('#range-from', '2026-09-01');
    await page.fill('#range-to', '2026-09-30');
    await Promise.all([page.waitForNavigation(), page.click('#range-submit')]);
    assert.equal(page.url().slice(base.length), '/1/20260901-20260930/all-pages/?rc=25');
    const shown = await page.$eval('#intervalSelector', (s) => s.options[s.selectedIndex].textContent);
    assert.equal(shown, '1 Sep 2026 - 30 Sep 2026');
    assert.equal(await page.inputValue('#range-from'), '2026-09-01');
    assert.equal(await page.inputValue('#range-to'), '2026-09-30');
    // Dates typed the wrong way round give the same range.
    await page.fill('#range-from', '2026-09-30');
    await page.fill('#range-to', '2026-09-01');
    await Promise.all([page.waitForNavigation(), page.press('#range-to', 'Enter')]);
    assert.equal(page.url().slice(base.length), '/1/20260901-20260930/all-pages/?rc=25');
    for (const [name, label] of [['last-90', 'Last 90 days'], ['last-365', 'Last 365 days'], ['this-year', 'This year'], ['last-year', 'Last year']]) {
      await page.goto(`${base}/1/${name}/summary/`);
      assert.equal(await page.$eval('#intervalSelector', (s) => s.options[s.selectedIndex].textContent), label);
      assert.ok(await chartDrawn(page, 'dailyChart'), `${name}: chart`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });
  await check('today is drawn as a day under way, the days after it are left out', async () => {
    const page = await browser.newPage();
    await page.goto(`${base}/1/this-month/summary/`);
    const drawn = await page.evaluate(() => {
      const config = JSON.parse(document.getElementById('daily-chart-config').textContent);
      const values = window.Hitloom.chartOf('dailyChart').data.datasets[0].data;
      return { today: config.today, days: config.data.length, values };
    });
    const day = new Date().getDate() - 1;
    assert.equal(drawn.today, day);
    assert.ok(drawn.values.slice(day + 1).every((v) => v === null), JSON.stringify(drawn.values));
    assert.ok(drawn.values[day] !== null);
    assert.match(await page.textContent('.chart-note'), /Today is still under way/);
    await page.goto(`${base}/1/month-1/summary/`);
    assert.equal(await page.locator('.chart-note').count(), 0, 'a past month has no day under way');
    await page.close();
  });

  // Behind a proxy that serves the site at /stats/ (and passes the path on as it is), every link,
  // asset, redirect and export works.
  await check('the site under a base path behind a proxy', async () => {
    const under = await startServer(dir, [], { SERVER_BASE_PATH: '/stats/' });
    children.push(under.child);
    const target = new URL(under.base);
    const proxy = createHttpServer((req, res) => {
      if (!req.url.startsWith('/stats/') && req.url !== '/stats') { res.writeHead(502); res.end('not ours'); return; }
      const forward = httpRequest({ host: target.hostname, port: target.port, path: req.url, method: req.method, headers: req.headers }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      req.pipe(forward);
    });
    await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
    const front = `http://127.0.0.1:${proxy.address().port}`;
    try {
      const errors = [];
      const page = await openPage(`${front}/stats/`, errors);
      assert.equal(new URL(page.url()).pathname, '/stats/1/last-7/summary/');
      assert.ok(await chartDrawn(page, 'dailyChart'), 'chart drawn: the script loaded');
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#sidebar')).flexBasis), '150px', 'style sheet loaded');
      await Promise.all([page.waitForNavigation(), page.click('ul.menu a:has-text("All Pages")')]);
      assert.equal(new URL(page.url()).pathname, '/stats/1/last-7/all-pages/');
      await Promise.all([page.waitForNavigation(), page.selectOption('#intervalSelector', { label: 'Yesterday' })]);
      assert.equal(new URL(page.url()).pathname, '/stats/1/yesterday/all-pages/');
      await page.fill('#range-from', '2026-09-01');
      await page.fill('#range-to', '2026-09-02');
      await Promise.all([page.waitForNavigation(), page.click('#range-submit')]);
      assert.equal(new URL(page.url()).pathname, '/stats/1/20260901-20260902/all-pages/');
      await page.goto(`${front}/stats/1/last-7/all-pages/`);
      const csv = await page.getAttribute('#report-export a:nth-of-type(1)', 'href');
      assert.ok(csv.startsWith('/stats/'), csv);
      assert.equal((await fetch(`${front}${csv}`)).status, 200);
      assert.deepEqual(errors, []);
      const missing = await page.goto(`${front}/stats/1/LAST-7/summary/`);
      assert.equal(missing.status(), 404);
      await Promise.all([page.waitForNavigation(), page.click('text=Back to the reports')]);
      assert.equal(new URL(page.url()).pathname, '/stats/1/last-7/summary/');
      await page.close();
    } finally {
      proxy.close();
    }
  });

  await check('second series select keeps the first label', async () => {
    assert.equal(await nav(`${base}/1/last-7/summary/?rc=10`, (p) => p.selectOption('#chartOptions2', 'Bounce Rate')),
      '/1/last-7/summary/?rc=10&c1=Users&c2=Bounce%20Rate');
  });
  await check('first series select', async () => {
    let label;
    const target = await nav(`${base}/1/last-7/all-pages/`, async (p) => {
      label = await p.locator('#chartOptions1 option').nth(2).getAttribute('value');
      await p.selectOption('#chartOptions1', label);
    });
    assert.equal(target, `/1/last-7/all-pages/?rc=10&c1=${encodeURIComponent(label)}`);
  });
  await check('equal series show the second empty', async () => {
    const errors = [];
    const page = await openPage(`${base}/1/last-7/summary/?c1=Users&c2=Users`, errors);
    assert.equal(await page.inputValue('#chartOptions2'), '');
    assert.equal(await page.inputValue('#chartOptions1'), 'Users');
    await page.close();
  });
  await check('primary dimension select', async () => {
    assert.equal(await nav(`${base}/1/last-7/browser-os/?q=x`, (p) => p.selectOption('#report-primary', { label: 'Operating System' })),
      '/1/last-7/browser-os/?d1=os&rc=10');
  });
  await check('secondary dimension select', async () => {
    const target = await nav(`${base}/1/last-7/all-pages/`, (p) => p.selectOption('#report-secondary', { index: 1 }));
    assert.match(target, /^\/1\/last-7\/all-pages\/\?d2=[a-z-]+&rc=10$/);
  });
  await check('free filter', async () => {
    assert.equal(await nav(`${fake.base}/1/last-7/all-pages/?rs=10`, async (p) => { await p.fill('#filter-text', 'blog two'); await p.click('#filter-submit'); }),
      '/1/last-7/all-pages/?rc=10&rs=10&q=blog%20two');
  });
  await check('strict filter from a row title, and its removal', async () => {
    const target = await nav(`${base}/1/last-7/all-pages/`, (p) => p.locator('td.title-cell a').first().click());
    assert.match(target, /^\/1\/last-7\/all-pages\/\?q=[^&]+&rc=10&s=1$/);
    const errors = [];
    const page = await openPage(`${base}${target}`, errors);
    assert.ok(await page.isDisabled('#filter-text'));
    assert.equal(await page.textContent('#filter-show-all'), '\u2715');
    const before = page.url();
    await page.click('#report-pager-right', { force: true });
    await page.waitForTimeout(200);
    assert.equal(page.url(), before, 'arrows do nothing under a strict filter');
    await Promise.all([page.waitForNavigation(), page.click('#filter-show-all')]);
    assert.equal(page.url().slice(base.length), '/1/last-7/all-pages/?rc=10');
    await page.close();
  });
  await check('pager: rows, go to, arrows', async () => {
    assert.equal(await nav(`${base}/1/last-7/all-pages/`, (p) => p.selectOption('#report-pager-rc', { label: '25' })), '/1/last-7/all-pages/?rc=25');
    for (const typed of ['0', '-5', 'word']) {
      const target = await nav(`${base}/1/last-7/all-pages/?rs=20`, async (p) => { await p.fill('#report-pager-fr', typed); await p.dispatchEvent('#report-pager-fr', 'change'); });
      assert.ok(['/1/last-7/all-pages/?rc=10&rs=0', '/1/last-7/all-pages/?rc=10&rs=x'].includes(target), `${typed}: ${target}`);
    }
    assert.equal(await nav(`${fake.base}/1/last-7/all-pages/?rs=10`, (p) => p.click('#report-pager-left')), '/1/last-7/all-pages/?rc=10');
    assert.equal(await nav(`${fake.base}/1/last-7/all-pages/`, (p) => p.click('#report-pager-right')), '/1/last-7/all-pages/?rc=10&rs=10');
    // Past the end: the last page, labelled as it is, and no way further.
    const page = await browser.newPage();
    await page.goto(`${fake.base}/1/last-7/all-pages/?rs=100000`);
    const [first, last, total] = (await page.textContent('#report-pager-label')).match(/\d+/g).map(Number);
    assert.ok(last === total && first > total - 10 && (first - 1) % 10 === 0, `${first} - ${last} of ${total}`);
    assert.equal(await page.getAttribute('#report-pager-right', 'aria-disabled'), 'true');
    await page.close();
  });
  await check('sort links', async () => {
    assert.equal(await nav(`${base}/1/last-7/all-pages/`, (p) => p.locator('th a', { hasText: 'Unique Pageviews' }).click()),
      '/1/last-7/all-pages/?rc=10&sc=Unique+Pageviews');
    assert.equal(await nav(`${base}/1/last-7/all-pages/?sc=Pageviews`, (p) => p.locator('th a', { hasText: /^Pageviews/ }).click()),
      '/1/last-7/all-pages/?rc=10&sa=1&sc=Pageviews');
  });
  await check('interval and property selectors', async () => {
    assert.equal(await nav(`${base}/1/last-7/all-pages/?q=blog&rc=25`, (p) => p.selectOption('#intervalSelector', { label: 'Yesterday' })),
      '/1/yesterday/all-pages/?q=blog&rc=25');
    assert.equal(await nav(`${base}/1/last-7/all-pages/?q=blog&rc=25`, (p) => p.selectOption('#propertySelector', { label: 'second site' })),
      '/2/last-7/all-pages/');
  });

  // Both colour schemes, with and without a comparison and a second column: no serious or
  // critical finding of axe-core, and a page that really is in that scheme.
  for (const scheme of ['light', 'dark']) {
    for (const report of reports) {
      await check(`${report} in the ${scheme} scheme: axe finds nothing serious`, async () => {
        const errors = [];
        const page = await browser.newPage();
        await page.emulateMedia({ colorScheme: scheme });
        page.on('pageerror', (e) => errors.push(String(e)));
        for (const view of ['', '?d2=browser&cmp=previous']) {
          await page.goto(`${base}/1/last-7/${report}/${view}`);
          const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
          assert.equal(background, scheme === 'dark' ? 'rgb(18, 20, 23)' : 'rgb(255, 255, 255)', view);
          assert.deepEqual(await axeViolations(page), [], `${scheme} ${report}${view}`);
        }
        await page.setViewportSize({ width: 1280, height: 800 });
        await page.goto(`${base}/1/last-7/${report}/`);
        await page.screenshot({ path: `${artifacts}/desktop-${scheme}-${report}-1280.png`, fullPage: true });
        assert.deepEqual(errors, []);
        await page.close();
      });
    }
  }

  await check('theme switch: by keyboard, remembered, and back', async () => {
    const page = await browser.newPage();
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(`${base}/1/last-7/summary/`);
    assert.equal(await page.getAttribute('#theme-toggle', 'aria-pressed'), 'false');
    await page.focus('#theme-toggle');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    assert.equal(await page.getAttribute('#theme-toggle', 'aria-pressed'), 'true');
    await page.goto(`${base}/1/last-7/all-pages/`);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark', 'remembered');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(18, 20, 23)');
    await page.focus('#theme-toggle');
    await page.keyboard.press('Space');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
    await page.close();
  });

  // Every control that shows can be reached with Tab, and the controls work from the keyboard.
  for (const report of reports) {
    await check(`${report}: every control is reached by the keyboard`, async () => {
      const page = await browser.newPage();
      await page.goto(`${base}/1/last-7/${report}/?d2=browser&cmp=previous`);
      const order = await tabOrder(page);
      const missed = await page.evaluate((reached) => {
        const controls = [...document.querySelectorAll('a[href], button, select, input, [tabindex]')]
          .filter((e) => !e.disabled && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden');
        return controls.filter((e) => !reached.includes(e.dataset.tabKey)).map((e) => e.outerHTML.slice(0, 80));
      }, order);
      assert.deepEqual(missed, []);
      await page.close();
    });
  }
  await check('keyboard: arrows move through a select without leaving the page', async () => {
    for (const [id, leave] of [['#report-pager-rc', 'Enter'], ['#intervalSelector', 'Tab'], ['#chartOptions1', 'Enter']]) {
      const page = await browser.newPage();
      await page.goto(`${base}/1/last-7/all-pages/`);
      const before = page.url();
      await page.focus(id);
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      await page.waitForTimeout(300);
      assert.equal(page.url(), before, `${id}: arrows alone load nothing`);
      assert.equal(await page.evaluate(() => `#${document.activeElement.id}`), id, `${id} keeps the focus`);
      const chosen = await page.inputValue(id);
      await Promise.all([page.waitForNavigation(), page.keyboard.press(leave)]);
      const target = page.url().slice(base.length);
      if (id === '#chartOptions1') assert.ok(target.includes(`c1=${encodeURIComponent(chosen)}`), target);
      else assert.equal(target, chosen, `${id} loads the option chosen (${leave})`);
      await page.close();
    }
  });
  await check('keyboard: a select, a filter field and a link', async () => {
    assert.equal(await nav(`${base}/1/last-7/all-pages/`, async (p) => { await p.focus('#filter-text'); await p.keyboard.type('blog'); await p.keyboard.press('Enter'); }),
      '/1/last-7/all-pages/?rc=10&q=blog');
    assert.equal(await nav(`${base}/1/last-7/all-pages/`, async (p) => { await p.focus('#compare a:nth-of-type(2)'); await p.keyboard.press('Enter'); }),
      '/1/last-7/all-pages/?cmp=previous&rc=10');
  });
  await check('export links give every row as files', async () => {
    const page = await browser.newPage();
    await page.goto(`${base}/1/last-7/all-pages/?d2=browser`);
    const csv = await page.getAttribute('#report-export a:nth-of-type(1)', 'href');
    const answer = await fetch(`${base}${csv}`);
    assert.equal(answer.status, 200);
    assert.match(answer.headers.get('content-disposition'), /^attachment; filename="first_site-all-pages-\d{8}-\d{8}\.csv"$/);
    const lines = (await answer.text()).split('\r\n').filter((l) => l !== '');
    const label = await page.textContent('#report-pager-label');
    assert.equal(lines.length - 1, Number(label.split(' of ')[1]), label);
    await page.close();
  });

  for (const report of reports) {
    await check(`hostile log text on ${report} stays text`, async () => {
      for (const view of ['', '?d2=browser', `?q=${encodeURIComponent(payload)}`]) {
        const errors = [];
        const page = await openPage(`${base}/3/last-7/${report}/${view}`, errors);
        assert.equal(await page.evaluate(() => window.__xss), undefined, `script ran (${view})`);
        assert.deepEqual(errors, [], view);
        if (view === '') await page.screenshot({ path: `${artifacts}/hostile-${report}.png`, fullPage: true });
        await page.close();
      }
    });
  }
  await check('the policy is on: an inline script is refused and reported', async () => {
    const errors = [];
    const page = await openPage(`${base}/1/last-7/summary/`, errors);
    await page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.__inline = 1;';
      document.body.appendChild(script);
    });
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => window.__inline), undefined, 'the inline script ran');
    assert.ok(errors.some((e) => e.startsWith('CSP violation: script-src')), errors.join('\n'));
    await page.close();
  });
  await check('hostile path is shown as text', async () => {
    const errors = [];
    const page = await openPage(`${base}/3/last-7/all-pages/`, errors);
    const text = await page.locator('table.report-table').innerText();
    assert.ok(text.includes('<script>window.__xss=1'), text);
    await page.close();
  });
  // A published copy works from disk: no server behind it, no policy header, every link a file.
  for (const [property, name] of [['first site', 'published'], ['hostile', 'published-hostile']]) {
    await check(`a published copy of ${property} opened from disk draws its charts without errors`, async () => {
      const out = join(dir, name);
      run(dir, ['report', property, 'last-7', '--output', out]);
      for (const report of ['summary', 'all-pages', 'browser-os']) {
        const errors = [];
        const page = await browser.newPage();
        page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
        page.on('pageerror', (e) => errors.push(String(e)));
        page.on('dialog', (d) => { errors.push(`dialog: ${d.message()}`); d.dismiss(); });
        page.on('requestfailed', (r) => errors.push(`failed: ${r.url()}`));
        await page.goto(`file://${out}/${report}/index.html`);
        assert.ok(await chartDrawn(page, 'dailyChart'), `${report}: daily chart is empty`);
        if (report === 'summary') assert.ok(await chartDrawn(page, 'audience-nvr-chart'), 'pie is empty');
        assert.equal(await page.evaluate(() => window.__xss), undefined, 'script ran');
        assert.equal(await page.locator('#intervalSelector, #propertySelector, #report-pager').count(), 0);
        assert.equal(await page.locator('#range-name').textContent(), 'Last 7 days');
        // A series chosen is drawn in place: there is no page of it to load.
        const url = page.url();
        const second = await page.locator('#chartOptions1 option').nth(1).getAttribute('value');
        await page.selectOption('#chartOptions1', second);
        await page.locator('#chartOptions1').blur();
        await page.waitForTimeout(100);
        assert.equal(page.url(), url);
        assert.equal(await page.inputValue('#chartOptions1'), second);
        assert.ok(await chartDrawn(page, 'dailyChart'), `${report}: chart gone after a series change`);
        if (report === 'summary') await page.screenshot({ path: `${artifacts}/${name}-summary.png`, fullPage: true });
        assert.deepEqual(errors, [], report);
        await page.close();
      }
      const page = await browser.newPage();
      await page.goto(`file://${out}/index.html`);
      await page.waitForURL(/summary\/index\.html$/);
      await page.click('a:text-is("All Pages")');
      await page.waitForURL(/all-pages\/index\.html$/);
      assert.equal(await page.locator('h2').textContent(), 'All Pages');
      const csv = await page.getAttribute('#report-export a:nth-of-type(1)', 'href');
      assert.equal(csv, '../all-pages/export.csv');
      await page.close();
    });
  }
} finally {
  for (const c of children) c.kill('SIGTERM');
  await browser.close();
  rmSync(userData, { recursive: true, force: true });
  rmSync(phoneData, { recursive: true, force: true });
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
}
console.log(failures === 0 ? 'e2e: all passed' : `e2e: ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
