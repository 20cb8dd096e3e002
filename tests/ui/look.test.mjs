// Colours and layout as the browser computes them, plus screenshots of both
// schemes for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, state, settle, repoRoot } from './harness.mjs';

const shotDir = process.env.VARNEL_UI_SCREENSHOTS || path.join(repoRoot, 'build', 'ui-screenshots');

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

async function withPage(options, fn) {
  const handle = await openPage(browser, server, options);
  try {
    await fn(handle.page);
  } finally {
    await handle.context.close();
  }
}

function rgb(hex) {
  const h = hex.slice(1);
  const full = h.length === 3 ? [...h].map((c) => c + c).join('') : h;
  const n = parseInt(full, 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
}

const PALETTES = {
  light: {
    scheme: 'light', bg: '#f7f7f5', surface: '#fff', text: '#1d211f', muted: '#6b716d',
    border: '#e3e5e1', accent: '#0f8f75', danger: '#c2453c',
  },
  dark: {
    scheme: 'dark', bg: '#171918', surface: '#1f2221', text: '#eceeec', muted: '#9aa19c',
    border: '#2f3331', accent: '#2bb394', danger: '#e0675e',
  },
};

// Reads the colour roles off the elements that carry them. The dot is switched
// through its three classes on a live page to read all three indicator colours.
async function colours(page) {
  return page.evaluate(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    const dot = document.getElementById('dot');
    const dotColour = (cls) => {
      dot.className = cls;
      return getComputedStyle(dot).backgroundColor;
    };
    return {
      scheme: cs(':root').colorScheme,
      bg: cs('body').backgroundColor,
      text: cs('body').color,
      surface: cs('.card').backgroundColor,
      border: cs('.card').borderTopColor,
      muted: cs('#pairing p').color,
      plainButton: [cs('#retry').backgroundColor, cs('#retry').color, cs('#retry').borderTopColor],
      primaryButton: [cs('#open').backgroundColor, cs('#open').color, cs('#open').borderTopColor],
      codeBorder: [cs('#code').borderTopStyle, cs('#code').borderTopColor],
      logColour: cs('details').color,
      brandSub: cs('.brand .sub').color,
      dots: [dotColour('dot'), dotColour('dot on'), dotColour('dot bad')],
      logo: [cs('.logo').backgroundImage, cs('.logo').color],
    };
  });
}

for (const [name, p] of Object.entries(PALETTES)) {
  test(`${name} palette`, async () => {
    await withPage({ scheme: name, states: [{ hold: true }] }, async (page) => {
      assert.deepEqual(await colours(page), {
        scheme: p.scheme,
        bg: rgb(p.bg),
        text: rgb(p.text),
        surface: rgb(p.surface),
        border: rgb(p.border),
        muted: rgb(p.muted),
        plainButton: [rgb(p.surface), rgb(p.text), rgb(p.border)],
        primaryButton: [rgb(p.accent), rgb('#fff'), rgb(p.accent)],
        codeBorder: ['dashed', rgb(p.border)],
        logColour: rgb(p.muted),
        brandSub: rgb(p.muted),
        dots: [rgb(p.muted), rgb(p.accent), rgb(p.danger)],
        logo: ['linear-gradient(135deg, rgb(15, 143, 117), rgb(45, 111, 214))', rgb('#fff')],
      });
    });
  });
}

test('card is 440px wide, centred both ways, and shrinks to the window', async () => {
  // viewport width -> card width (16px body spacing on each side)
  for (const [width, expected] of [[800, 440], [472, 440], [360, 328]]) {
    await withPage({ viewport: { width, height: 700 }, states: [state('pairing', 'AB12')] }, async (page) => {
      const box = await page.evaluate(() => {
        const r = document.querySelector('.card').getBoundingClientRect();
        return { x: r.x, y: r.y, w: r.width, h: r.height, vw: innerWidth, vh: innerHeight };
      });
      assert.equal(box.w, expected, `viewport ${width}`);
      assert.ok(Math.abs(box.x - (box.vw - box.w) / 2) <= 1, `horizontal centre at ${width}`);
      assert.ok(Math.abs(box.y - (box.vh - box.h) / 2) <= 1, `vertical centre at ${width}`);
    });
  }
});

test('type and spacing values', async () => {
  await withPage({ states: [state('pairing', 'AB12-CD34')] }, async (page) => {
    const got = await page.evaluate(() => {
      const cs = (sel) => getComputedStyle(document.querySelector(sel));
      const pick = (sel, props) => Object.fromEntries(props.map((k) => [k, cs(sel)[k]]));
      return {
        body: pick('body', ['marginTop', 'paddingLeft', 'fontSize', 'lineHeight', 'fontFamily', 'boxSizing']),
        card: pick('.card', ['borderTopWidth', 'borderTopLeftRadius', 'paddingTop', 'rowGap', 'boxSizing']),
        brand: pick('.brand', ['columnGap', 'fontWeight', 'alignItems']),
        logo: pick('.logo', ['width', 'height', 'borderTopLeftRadius', 'fontSize', 'fontWeight']),
        h1: pick('h1', ['fontSize', 'marginTop', 'marginBottom', 'marginLeft']),
        p: pick('#pairing p', ['marginTop', 'marginBottom']),
        code: pick('#code', ['fontWeight', 'fontSize', 'lineHeight', 'fontFamily', 'letterSpacing',
          'textAlign', 'paddingTop', 'borderTopWidth', 'borderTopLeftRadius']),
        row: pick('#openrow', ['columnGap', 'flexWrap']),
        button: pick('#retry', ['fontFamily', 'fontSize', 'borderTopWidth', 'borderTopLeftRadius',
          'paddingTop', 'paddingLeft', 'cursor']),
        primary: pick('#browser', ['fontWeight']),
        status: pick('.status', ['columnGap', 'alignItems']),
        dot: pick('#dot', ['width', 'height']),
        details: pick('details', ['fontSize']),
        log: pick('#log', ['marginTop', 'fontSize', 'maxHeight', 'whiteSpace', 'overflowY']),
      };
    });
    const stack = '"Pretendard Variable", "Segoe UI", "Apple SD Gothic Neo", system-ui, sans-serif';
    assert.deepEqual(got, {
      body: { marginTop: '0px', paddingLeft: '16px', fontSize: '14px', lineHeight: '21.7px', fontFamily: stack, boxSizing: 'border-box' },
      card: { borderTopWidth: '1px', borderTopLeftRadius: '14px', paddingTop: '28px', rowGap: '14px', boxSizing: 'border-box' },
      brand: { columnGap: '8px', fontWeight: '700', alignItems: 'center' },
      logo: { width: '24px', height: '24px', borderTopLeftRadius: '7px', fontSize: '13px', fontWeight: '800' },
      h1: { fontSize: '19px', marginTop: '4px', marginBottom: '0px', marginLeft: '0px' },
      p: { marginTop: '0px', marginBottom: '0px' },
      code: {
        fontWeight: '700', fontSize: '30px', lineHeight: '36px',
        fontFamily: 'ui-monospace, "Cascadia Mono", Menlo, monospace', letterSpacing: '2.4px',
        textAlign: 'center', paddingTop: '14px', borderTopWidth: '1px', borderTopLeftRadius: '10px',
      },
      row: { columnGap: '8px', flexWrap: 'wrap' },
      button: {
        fontFamily: stack, fontSize: '14px', borderTopWidth: '1px', borderTopLeftRadius: '8px',
        paddingTop: '8px', paddingLeft: '14px', cursor: 'pointer',
      },
      primary: { fontWeight: '600' },
      status: { columnGap: '8px', alignItems: 'center' },
      dot: { width: '8px', height: '8px' },
      details: { fontSize: '12px' },
      log: { marginTop: '6px', fontSize: '12px', maxHeight: '180px', whiteSpace: 'pre-wrap', overflowY: 'auto' },
    });
  });
});

test('long logs scroll inside 180px and long lines wrap', async () => {
  const lines = Array.from({ length: 60 }, (_, i) => `line ${i}`);
  lines.push('x'.repeat(400));
  await withPage({ viewport: { width: 360, height: 700 }, states: [state('starting', null, lines)] }, async (page) => {
    await page.locator('details summary').click();
    const m = await page.evaluate(() => {
      const log = document.getElementById('log');
      return { h: log.clientHeight, sh: log.scrollHeight, w: log.clientWidth, sw: log.scrollWidth };
    });
    assert.ok(m.h <= 180 && m.h > 100, `height ${m.h}`);
    assert.ok(m.sh > m.h, 'scrolls');
    assert.ok(m.sw <= m.w, `no sideways overflow (${m.sw} > ${m.w})`);
  });
});

// Where each word of the visible paragraphs starts and ends its line: a Korean word must not
// be split, at the card's full width and at a narrow window.
async function splitWords(page) {
  return page.evaluate(() => {
    const split = [];
    let words = 0;
    for (const p of document.querySelectorAll('main p')) {
      if (!p.offsetParent) continue;
      const walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
      const chars = [];
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (let i = 0; i < node.data.length; i++) chars.push([node, i]);
      }
      const top = ([node, i]) => {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        return Math.round(range.getBoundingClientRect().top);
      };
      let word = [];
      const flush = () => {
        words += 1;
        if (word.length > 1 && top(word[0]) !== top(word[word.length - 1])) {
          split.push(word.map(([node, i]) => node.data[i]).join(''));
        }
        word = [];
      };
      for (const c of chars) {
        if (/\s/.test(c[0].data[c[1]])) flush();
        else word.push(c);
      }
      flush();
    }
    return { words, split };
  });
}

test('Korean text breaks at spaces; the code box and the log keep their own rules', async () => {
  for (const width of [560, 360]) {
    for (const st of [state('no-node'), state('pairing', 'K7Q-2M9')]) {
      await withPage({ viewport: { width, height: 700 }, states: [st] }, async (page) => {
        await settle(page);
        const { words, split } = await splitWords(page);
        assert.ok(words > 5, `${st.status}: the hint is shown`);
        assert.deepEqual(split, [], `${st.status} at ${width}px`);
        const rules = await page.evaluate(() => {
          const cs = (el) => getComputedStyle(el);
          return {
            text: cs(document.querySelector('main p')).wordBreak,
            code: cs(document.getElementById('code')).wordBreak,
            log: cs(document.getElementById('log')).wordBreak,
          };
        });
        assert.deepEqual(rules, { text: 'keep-all', code: 'normal', log: 'break-all' });
      });
    }
  }
});

const SHOTS = [
  ['pairing', state('pairing', 'K7Q-2M9', ['runner started', '<b>markup</b> stays text', '페어링 코드를 받았습니다']), true],
  ['no-node', state('no-node', null, ['node: not found']), false],
  ['connected', state('connected', null, ['connected to hub']), false],
  ['at-load', { hold: true }, false],
];

for (const scheme of ['light', 'dark']) {
  test(`screenshots, ${scheme} scheme`, async () => {
    fs.mkdirSync(shotDir, { recursive: true });
    for (const [name, st, openLog] of SHOTS) {
      await withPage({ scheme, suffix: '?stay=1', states: [st], viewport: { width: 560, height: 640 } }, async (page) => {
        if (openLog) await page.locator('details summary').click();
        const file = path.join(shotDir, `${scheme}-${name}.png`);
        await page.screenshot({ path: file });
        assert.ok(fs.statSync(file).size > 1000);
      });
    }
  });
}
