// What the browser tests share: a loopback server for the built page, Debian's Chromium
// driven by playwright-core, and a stand-in for the window's command bridge that records every
// command and lets a test send state snapshots.

import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = resolve(process.env.VESK_UI_DIST ?? join(here, '..', 'dist'));
export const ARTIFACTS = resolve(process.env.VESK_UI_ARTIFACTS ?? join(here, '..', '..', 'build', 'ui-artifacts'));
const CHROMIUM = process.env.VESK_CHROMIUM ?? '/usr/bin/chromium';

const TYPES = {
  '.html': 'text/html',
  '.css': 'text/css',
  '.js': 'text/javascript',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
};

function bundleHashSource() {
  const page = readFileSync(join(DIST, 'index.html'), 'utf8');
  const src = /<script[^>]*\ssrc="([^"]+)"/.exec(page)[1];
  const digest = createHash('sha256')
    .update(readFileSync(join(DIST, src)))
    .digest('base64');
  return `'sha256-${digest}'`;
}

// Serves the build output on 127.0.0.1 under the window's policy, so a page that needed an inline
// script, a foreign origin or a network request would fail here as it would in the window.
export async function startServer() {
  const policy = [
    "default-src 'self'",
    "img-src 'self' data:",
    "style-src 'self' 'unsafe-inline'",
    "font-src 'self' data:",
    "connect-src 'none'",
    `script-src 'self' ${bundleHashSource()}`,
  ].join('; ');
  const served = [];
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://localhost').pathname);
    const relative = path === '/' ? 'index.html' : normalize(path).replace(/^[/\\]+/, '');
    const file = join(DIST, relative);
    let ok = file.startsWith(DIST + sep);
    try {
      ok = ok && statSync(file).isFile();
    } catch {
      ok = false;
    }
    if (!ok) {
      res.writeHead(404).end();
      return;
    }
    served.push(path);
    const headers = { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' };
    if (extname(file) === '.html') headers['content-security-policy'] = policy;
    res.writeHead(200, headers).end(readFileSync(file));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    served,
    close: () => new Promise((done) => server.close(done)),
  };
}

// One loopback server and one browser for all the tests of a file, started before the first and
// closed after the last.
export function browserPerFile() {
  const env = { server: null, browser: null };
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Runs in the page before its script: the stand-in for window.webkit.messageHandlers.vesk.
// `replies` maps a command to {result}, {error} or {hold: true} (answered later by the test);
// a command without an entry answers null.
function installBridge(replies) {
  const stub = { calls: [], held: [], replies };
  window.__stub = stub;
  window.webkit = {
    messageHandlers: {
      vesk: {
        postMessage(message) {
          stub.calls.push(JSON.parse(JSON.stringify(message)));
          const reply = stub.replies[message.cmd] ?? { result: null };
          if (reply.hold) {
            return new Promise((resolve, reject) => stub.held.push({ cmd: message.cmd, resolve, reject }));
          }
          if ('error' in reply) return Promise.reject(new Error(reply.error));
          return Promise.resolve(JSON.parse(JSON.stringify(reply.result)));
        },
      },
    },
  };
}

// A page of the window's size with the bridge stand-in. `clock` (ms since 1970) stops the page's
// clock there once the page has loaded; it moves on only by `page.clock.runFor`.
export async function openPage(browser, server, { replies = {}, colorScheme = 'light', reducedMotion, clock } = {}) {
  const context = await browser.newContext({
    viewport: { width: 440, height: 640 },
    colorScheme,
    reducedMotion: reducedMotion ?? 'no-preference',
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    // The browser asks for a site icon by itself; the page has none and needs none.
    if (message.type() === 'error' && !message.location().url.endsWith('/favicon.ico')) {
      errors.push(message.text());
    }
  });
  if (clock !== undefined) await page.clock.install({ time: clock - 60_000 });
  await page.addInitScript(installBridge, replies);
  await page.goto(server.url);
  // The page has started once it asked for the state.
  await until(page, () => window.__stub.calls.length > 0);
  if (clock !== undefined) await page.clock.pauseAt(clock);
  return {
    page,
    errors,
    close: () => context.close(),
    emit: (snapshot) => page.evaluate((s) => window.__veskEmit('vesk://state', s), snapshot),
    calls: () => page.evaluate(() => window.__stub.calls),
    // Settles the oldest held call of `cmd`.
    answer: (cmd, outcome) =>
      page.evaluate(
        ([name, how]) => {
          const index = window.__stub.held.findIndex((c) => c.cmd === name);
          const [held] = window.__stub.held.splice(index, 1);
          if ('error' in how) held.reject(new Error(how.error));
          else held.resolve(how.result);
        },
        [cmd, outcome],
      ),
  };
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: false });
}

// A whole snapshot as the program sends it, keys in the program's order; `fields` replace keys.
export function snapshot(fields = {}) {
  return {
    server: 'https://quillforge.app',
    deviceName: 'Workshop PC',
    link: 'unlinked',
    pairing: null,
    pairingError: null,
    account: null,
    connection: 'offline',
    printers: [],
    discovered: [],
    scanning: false,
    scannedOnce: false,
    bambuConnect: false,
    bambuConnectForThisOs: false,
    slicers: [],
    unlinkedByServer: false,
    activeJobs: 0,
    ...fields,
  };
}

export function printer(fields) {
  return {
    id: 'p1',
    name: 'Printer',
    kind: 'prusalink',
    model: null,
    state: 'idle',
    progress: null,
    timeLeftSeconds: null,
    jobName: null,
    message: null,
    ...fields,
  };
}

export function find(fields) {
  return {
    key: 'f1',
    kind: 'moonraker',
    vendor: null,
    model: null,
    name: 'Found',
    host: '192.0.2.10',
    port: 7125,
    serial: null,
    needs: 'nothing',
    ...fields,
  };
}

// Waits, boundedly, until `probe` holds in the page. Polls from here rather than with the page's
// own timers, which a test may have stopped.
export async function until(page, probe, arg, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await page.evaluate(probe, arg)) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${probe}`);
    await new Promise((done) => setTimeout(done, 20));
  }
}
