import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, openPage, state, tick, settle, view, calls,
} from './harness.mjs';

const AT_LOAD_LABEL = '시작하는 중\u2026';
const CONNECTING = '이 PC를 연결하는 중';
const ADD_THIS_PC = '이 PC를 Varnel에 추가하기';

let browser;
let server;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens a page, runs fn, and always closes the context.
async function withPage(options, fn) {
  const handle = await openPage(browser, server, options);
  try {
    await fn(handle.page, handle);
  } finally {
    await handle.context.close();
  }
}

const hiddenAll = { pairing: false, nonode: false, openrow: false };

// status word -> label, indicator, shown sections, heading
const WORDS = [
  ['starting', '연결하는 중\u2026', 'dot', hiddenAll, CONNECTING],
  ['pairing', 'Varnel에 이 PC를 추가해 주세요', 'dot', { ...hiddenAll, pairing: true }, ADD_THIS_PC],
  ['connected', '연결됨', 'dot on', { ...hiddenAll, openrow: true }, CONNECTING],
  ['disconnected', '연결이 끊겨 다시 연결하는 중', 'dot', hiddenAll, CONNECTING],
  ['replaced', '이 PC의 다른 러너가 연결되어 있어 잠시 뒤 다시 시도합니다', 'dot', hiddenAll, CONNECTING],
  ['unauthorized', '허브가 이 PC를 모릅니다. 새 코드를 받는 중\u2026', 'dot', hiddenAll, CONNECTING],
  ['stopped', '멈춤, 다시 시작하는 중', 'dot bad', hiddenAll, CONNECTING],
  ['no-node', 'Node.js를 찾지 못했습니다', 'dot bad', { ...hiddenAll, nonode: true }, CONNECTING],
  // Words outside the table show as they are.
  ['', '', 'dot', hiddenAll, CONNECTING],
  ['error', 'error', 'dot', hiddenAll, CONNECTING],
  ['Connected', 'Connected', 'dot', hiddenAll, CONNECTING],
  ['PAIRING', 'PAIRING', 'dot', hiddenAll, CONNECTING],
  [' no-node', ' no-node', 'dot', hiddenAll, CONNECTING],
  ['constructor', 'constructor', 'dot', hiddenAll, CONNECTING],
  ['__proto__', '__proto__', 'dot', hiddenAll, CONNECTING],
];

test('content at load, before the first answer', async () => {
  await withPage({ states: [{ hold: true }] }, async (page, h) => {
    assert.deepEqual(await view(page), {
      title: CONNECTING, label: AT_LOAD_LABEL, dot: 'dot', ...hiddenAll, code: '', log: '',
    });
    assert.equal(await page.locator('details').getAttribute('open'), null);
    const doc = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      viewport: document.querySelector('meta[name=viewport]')?.content.replace(/\s/g, ''),
    }));
    assert.deepEqual(doc, {
      lang: 'ko', charset: 'UTF-8', title: 'Varnel', viewport: 'width=device-width,initial-scale=1',
    });
    // The first tick ran at once and asked with the command name alone.
    assert.deepEqual(await calls(page), [{ cmd: 'runner_status', argc: 1, args: undefined }]);
    // The late answer then drives the page.
    await page.evaluate(() => window.__bridge.release(0, {
      status: 'pairing', code: 'K7Q-2M9', hub: 'https://hub.example.test/', log: ['a'],
    }));
    await settle(page);
    assert.deepEqual(await view(page), {
      title: ADD_THIS_PC, label: 'Varnel에 이 PC를 추가해 주세요', dot: 'dot',
      ...hiddenAll, pairing: true, code: 'K7Q-2M9', log: 'a',
    });
    assert.deepEqual(h.errors, []);
  });
});

test('static texts of the card', async () => {
  await withPage({ states: [{ hold: true }] }, async (page) => {
    const texts = await page.evaluate(() => {
      const t = (sel) => document.querySelector(sel).textContent.trim();
      return {
        logo: t('.brand .logo'),
        brand: [...document.querySelector('.brand').children].map((e) => e.textContent.trim()),
        pairingHint: t('#pairing p'),
        bold: [...document.querySelectorAll('#pairing p b')].map((b) => b.textContent),
        browser: t('#browser'),
        nonodeHint: t('#nonode p'),
        retry: t('#retry'),
        open: t('#open'),
        summary: t('details summary'),
        card: document.querySelector('main.card') !== null,
        primary: [...document.querySelectorAll('button.primary')].map((b) => b.id).sort(),
      };
    });
    assert.deepEqual(texts, {
      logo: 'V',
      brand: ['V', 'Varnel', 'for Codex'],
      pairingHint: 'Varnel에 로그인한 뒤 PC 창에서 PC 추가를 누르고 이 코드를 입력하세요.',
      bold: ['PC 추가'],
      browser: '브라우저에서 Varnel 열기',
      nonodeHint: 'Node.js 22 이상이 필요합니다. Codex를 npm으로 설치했다면 이미 있습니다. 설치한 뒤 다시 시도하세요.',
      retry: '다시 시도',
      open: 'Varnel 열기',
      summary: '연결 기록',
      card: true,
      primary: ['browser', 'open'],
    });
  });
});

test('label, indicator, sections and heading per status word', async () => {
  // One page walks the table forwards and backwards, so every tick also has to
  // undo what the tick before it set.
  const order = [...WORDS, ...WORDS.slice().reverse()];
  await withPage({ suffix: '?stay=1', states: order.map(([w]) => state(w)) }, async (page, h) => {
    for (let i = 0; i < order.length; i += 1) {
      if (i > 0) await tick(page);
      const [word, label, dot, sections, title] = order[i];
      assert.deepEqual(
        await view(page),
        { title, label, dot, ...sections, code: '', log: '' },
        `status word ${JSON.stringify(word)} (step ${i})`,
      );
    }
    assert.deepEqual(h.errors, []);
  });
});

test('code box follows the code, null gives an empty box', async () => {
  const steps = [
    [state('pairing', 'AB12-CD34'), 'AB12-CD34', true],
    [state('pairing', null), '', true],
    [state('pairing', '<i>9</i>'), '<i>9</i>', true],
    [state('connected', null), '', false],
  ];
  await withPage({ suffix: '?stay', states: steps.map((s) => s[0]) }, async (page) => {
    for (let i = 0; i < steps.length; i += 1) {
      if (i > 0) await tick(page);
      const v = await view(page);
      assert.equal(v.code, steps[i][1], `step ${i}`);
      assert.equal(v.pairing, steps[i][2], `step ${i}`);
      assert.equal(await page.locator('#code i').count(), 0);
    }
  });
});

test('one click on the code box selects the whole code', async () => {
  await withPage({ states: [state('pairing', 'QX4-7KP-2M9')] }, async (page) => {
    await page.locator('#code').click();
    assert.equal(await page.evaluate(() => window.getSelection().toString()), 'QX4-7KP-2M9');
  });
});

test('log is shown as literal text, oldest first', async () => {
  const lines = [
    'runner started',
    '<b>markup</b> & <img src=x onerror="window.__pwned=1">',
    '연결됨 \u2014 "quoted" \\ back',
    '\ttabbed',
  ];
  const steps = [
    [state('starting', null, lines), lines.join('\n')],
    [{ status: 'starting', code: null, hub: '' }, ''],
    [state('starting', null, []), ''],
    [state('starting', null, ['only']), 'only'],
  ];
  await withPage({ states: steps.map((s) => s[0]) }, async (page) => {
    for (let i = 0; i < steps.length; i += 1) {
      if (i > 0) await tick(page);
      assert.equal((await view(page)).log, steps[i][1], `step ${i}`);
      assert.equal(await page.locator('#log *').count(), 0, 'no element inside the log');
    }
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
  // What the user reads when the log is opened: the markup as characters.
  await withPage({ states: [state('starting', null, lines)] }, async (page) => {
    await page.locator('details summary').click();
    const shown = await page.locator('#log').innerText();
    assert.deepEqual(shown.split('\n'), lines);
  });
});

// query or fragment -> does the page open the hub by itself
const STAY_CASES = [
  ['', 1],
  ['?stay=1', 0],
  ['?x=unstayed', 0],
  ['?a=1&stay', 0],
  ['?stay', 0],
  ['?STAY=1', 1],
  ['?Stay=1', 1],
  ['?sta=y', 1],
  ['?x=1', 1],
  ['#stay', 1], // a fragment is not the query
];

for (const [suffix, expected] of STAY_CASES) {
  test(`connected over many ticks with address suffix ${JSON.stringify(suffix)} opens the hub ${expected} time(s)`, async () => {
    await withPage({ suffix, states: [state('connected')] }, async (page, h) => {
      await tick(page, 6);
      assert.equal((await calls(page, 'open_hub')).length, expected);
      assert.equal((await calls(page, 'runner_status')).length, 7);
      assert.equal((await view(page)).openrow, true);
      assert.deepEqual(h.errors, []);
    });
  });
}

test('automatic open happens once per page load, whatever open_hub does', async () => {
  for (const mode of ['resolve', 'reject', 'hold']) {
    const states = [state('starting'), state('connected'), state('connected'),
      state('disconnected'), state('connected'), state('connected')];
    await withPage({ states, modes: { open_hub: mode } }, async (page) => {
      assert.equal((await calls(page, 'open_hub')).length, 0, mode);
      await tick(page);
      assert.deepEqual(await calls(page, 'open_hub'), [{ cmd: 'open_hub', argc: 1, args: undefined }], mode);
      await tick(page, 8);
      assert.equal((await calls(page, 'open_hub')).length, 1, mode);
      // The open button still works after the automatic attempt.
      await page.locator('#open').click();
      assert.equal((await calls(page, 'open_hub')).length, 2, mode);
      // A new page load may open again.
      await page.reload();
      await tick(page);
      assert.equal((await calls(page, 'open_hub')).length, 1, `${mode} after reload`);
    });
  }
});

test('overlapping ticks answered together open the hub once', async () => {
  const held = { hold: true };
  await withPage({ states: [held, held, held, held], modes: { open_hub: 'hold' } }, async (page) => {
    await tick(page, 3);
    assert.equal((await calls(page, 'runner_status')).length, 4, 'ticks do not wait for answers');
    await page.evaluate(() => {
      for (let i = 0; i < 4; i += 1) {
        window.__bridge.release(i, {
          status: 'connected', code: null, hub: '', log: [`answer ${i}`],
        });
      }
    });
    await settle(page);
    assert.equal((await calls(page, 'open_hub')).length, 1);
  });
});

test('ticks come every 1000 ms and do not wait for unanswered calls', async () => {
  const held = { hold: true };
  await withPage({ states: [held, held, held] }, async (page) => {
    const count = async () => (await calls(page, 'runner_status')).length;
    assert.equal(await count(), 1);
    await page.clock.runFor(999);
    assert.equal(await count(), 1);
    await page.clock.runFor(1);
    assert.equal(await count(), 2);
    await page.clock.runFor(1000);
    assert.equal(await count(), 3);
    // Answers arrive in call order; the last one applied wins.
    await page.evaluate(() => {
      window.__bridge.release(0, { status: 'pairing', code: 'ONE', hub: '', log: ['1'] });
      window.__bridge.release(1, { status: 'stopped', code: null, hub: '', log: ['1', '2'] });
      window.__bridge.release(2, { status: 'no-node', code: null, hub: '', log: ['1', '2', '3'] });
    });
    await settle(page);
    assert.deepEqual(await view(page), {
      title: CONNECTING, label: 'Node.js를 찾지 못했습니다', dot: 'dot bad',
      ...hiddenAll, nonode: true, code: '', log: '1\n2\n3',
    });
  });
});

test('a rejected runner_status keeps the page and the next tick still comes', async () => {
  const states = [
    state('pairing', 'KEEP-ME', ['kept']),
    { reject: 'runner lock poisoned' },
    { reject: 'again' },
    state('no-node', null, ['kept', 'new']),
  ];
  await withPage({ states }, async (page) => {
    const before = await view(page);
    assert.equal(before.code, 'KEEP-ME');
    await tick(page);
    assert.deepEqual(await view(page), before);
    await tick(page);
    assert.deepEqual(await view(page), before);
    await tick(page);
    assert.equal((await calls(page, 'runner_status')).length, 4);
    assert.deepEqual(await view(page), {
      title: CONNECTING, label: 'Node.js를 찾지 못했습니다', dot: 'dot bad',
      ...hiddenAll, nonode: true, code: '', log: 'kept\nnew',
    });
  });
});

// button -> status that shows it -> the command each click makes
const BUTTONS = [
  ['retry', 'no-node', 'restart_runner'],
  ['browser', 'pairing', 'open_hub_in_browser'],
  ['open', 'connected', 'open_hub'],
];

for (const [id, word, cmd] of BUTTONS) {
  for (const mode of ['resolve', 'reject']) {
    test(`each click on #${id} calls ${cmd} (bridge ${mode}s)`, async () => {
      await withPage({ suffix: '?stay=1', states: [state(word, 'C0DE', ['x'])], modes: { [cmd]: mode } }, async (page) => {
        const before = await view(page);
        const button = page.locator(`#${id}`);
        for (let n = 1; n <= 3; n += 1) {
          await button.click();
          await settle(page);
          assert.equal(await button.isDisabled(), false);
          const made = await calls(page, cmd);
          assert.equal(made.length, n);
          assert.ok(made.every((c) => c.argc === 1 && c.args === undefined));
        }
        // Nothing else was called and the page did not change.
        const other = (await calls(page)).filter((c) => c.cmd !== cmd && c.cmd !== 'runner_status');
        assert.deepEqual(other, []);
        assert.deepEqual(await view(page), before);
      });
    });
  }
}

test('the page requests nothing but itself', async () => {
  const start = server.requests.length;
  await withPage({ states: [state('pairing', 'NET-0', ['x'])] }, async (page, h) => {
    await page.locator('details summary').click();
    await tick(page, 2);
    assert.deepEqual(h.requested, [server.url]);
    assert.equal(await page.locator('link, script[src], img, iframe, object, embed').count(), 0);
  });
  assert.deepEqual(server.requests.slice(start), ['/index.html']);
});
