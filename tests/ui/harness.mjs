// Drives the status page in Debian's chromium with a scripted stand-in for the
// desktop shell's bridge and a paused fake clock, so each tick is stepped by hand.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const pageFile = process.env.VARNEL_UI_PAGE || path.join(repoRoot, 'ui', 'index.html');
export const chromiumPath = process.env.VARNEL_CHROMIUM || '/usr/bin/chromium';

const CLOCK_START = Date.UTC(2025, 0, 1, 9, 0, 0);

// Loopback server for the one page; every request is recorded so tests can prove
// the page fetches nothing else. The content type carries no charset on purpose:
// the page has to declare its own.
export async function startServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const { pathname } = new URL(req.url, 'http://127.0.0.1');
    if (pathname === '/index.html') {
      res.writeHead(200, { 'content-type': 'text/html', 'cache-control': 'no-store' });
      res.end(fs.readFileSync(pageFile));
    } else {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launchBrowser() {
  // launch() gives every browser a fresh temporary profile of its own.
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Runs inside the page before its own script. Answers runner_status from a queue
// of scripted states (the last one repeats); a state may instead be
// { reject: text } or { hold: true } (answered later through __bridge.release).
function installFakeBridge(cfg) {
  const bridge = {
    calls: [],
    states: cfg.states.slice(),
    next: 0,
    held: [],
    modes: Object.assign({}, cfg.modes),
    unhandled: 0,
    setStates(states) {
      this.states = states.slice();
      this.next = 0;
    },
    release(index, outcome) {
      const h = this.held[index];
      if (outcome && 'reject' in outcome) h.reject(outcome.reject);
      else h.resolve(structuredClone(outcome));
    },
  };
  window.__bridge = bridge;
  window.addEventListener('unhandledrejection', () => { bridge.unhandled += 1; });
  window.varnel = {
    invoke(cmd, args) {
      bridge.calls.push({ cmd, argc: arguments.length, args });
      if (cmd === 'runner_status') {
        const st = bridge.states[Math.min(bridge.next, bridge.states.length - 1)];
        bridge.next += 1;
        if (st && st.hold) {
          return new Promise((resolve, reject) => bridge.held.push({ resolve, reject }));
        }
        if (st && 'reject' in st) return Promise.reject(st.reject);
        return Promise.resolve(structuredClone(st));
      }
      const mode = bridge.modes[cmd] || 'resolve';
      if (mode === 'reject') return Promise.reject(`${cmd} failed`);
      if (mode === 'hold') return new Promise(() => {});
      return Promise.resolve(null);
    },
  };
}

// Opens the page with the given query (or fragment) appended to its address.
// options.states: runner_status answers; options.modes: { open_hub: 'reject' | 'hold', ... }.
export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({
    colorScheme: options.scheme || 'light',
    viewport: options.viewport || { width: 800, height: 700 },
    deviceScaleFactor: options.scale || 1,
  });
  await context.clock.install({ time: CLOCK_START });
  await context.clock.pauseAt(CLOCK_START + 10);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  const requested = [];
  page.on('request', (req) => requested.push(req.url()));
  await page.addInitScript(installFakeBridge, {
    states: options.states || [state('starting')],
    modes: options.modes || {},
  });
  await page.goto(server.url + (options.suffix || ''));
  return { context, page, errors, requested };
}

// A runner status object as the shell writes it.
export function state(status, code = null, log = []) {
  return { status, code, hub: 'https://hub.example.test/', log };
}

// One tick of the page's timer.
export async function tick(page, times = 1) {
  for (let i = 0; i < times; i += 1) await page.clock.runFor(1000);
  await settle(page);
}

// Lets answered calls' continuations run before anyone looks at the page. The
// clock is fake, so a message round trip stands in for a real macrotask.
export async function settle(page) {
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => resolve();
        ch.port2.postMessage(0);
      }),
  );
}

// What the user sees of the parts the script changes.
export async function view(page) {
  return page.evaluate(() => {
    const shown = (id) => document.getElementById(id).checkVisibility();
    return {
      title: document.getElementById('title').textContent,
      label: document.getElementById('status').textContent,
      dot: document.getElementById('dot').className,
      pairing: shown('pairing'),
      nonode: shown('nonode'),
      openrow: shown('openrow'),
      code: document.getElementById('code').textContent,
      log: document.getElementById('log').textContent,
    };
  });
}

export async function calls(page, cmd) {
  const all = await page.evaluate(() => window.__bridge.calls);
  return cmd ? all.filter((c) => c.cmd === cmd) : all;
}
