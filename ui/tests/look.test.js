// The look of the page in a real browser: palette in both schemes, fonts, focus, selection, motion
// and the bottom row; and a screenshot of every screen, light and dark, for people to look at.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { browserPerFile, find, openPage, printer, screenshot, snapshot, until } from './harness.js';

const env = browserPerFile();

const CLOCK = 1_800_000_000_000;
const QR =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" shape-rendering="crispEdges">' +
  '<path d="M0 0h7v7H0zM14 0h7v7h-7zM0 14h7v7H0zM9 9h3v3H9zM15 15h2v2h-2zM9 2h2v4H9zM2 9h4v2H2z" fill="#000"/></svg>';

const SCREENS = {
  welcome: snapshot({ unlinkedByServer: true }),
  pairing: snapshot({
    link: 'pairing',
    pairing: {
      code: 'K7Q2MX',
      verificationUrl: 'https://quillforge.app/v',
      qrSvg: QR,
      expiresAtUnix: CLOCK / 1000 + 540,
    },
  }),
  linked: snapshot({
    link: 'linked',
    account: { name: 'Ada Lovelace' },
    connection: 'connecting',
    scannedOnce: true,
    printers: [
      printer({ id: 'a', name: 'Bench MK4', state: 'printing', progress: 0.456, timeLeftSeconds: 5400 }),
      printer({ id: 'b', name: 'Garage X1C', kind: 'bambu_connect', state: 'idle' }),
      printer({ id: 'c', name: 'Voron', kind: 'moonraker', state: 'offline' }),
    ],
    discovered: [find({ key: 'o', name: 'OctoPi', kind: 'octoprint', host: '192.0.2.30', needs: 'approval' })],
    bambuConnectForThisOs: true,
  }),
  'linked-scanning': snapshot({ link: 'linked', connection: 'online', scanning: true, scannedOnce: true }),
  'linked-empty': snapshot({
    link: 'linked',
    account: { name: 'Ada' },
    connection: 'offline',
    scannedOnce: true,
    printers: [printer({ id: 'a', name: 'Bench MK4', state: 'error', message: 'Heater failure' })],
  }),
};

function isPrimaryGreen(colour) {
  return colour === 'rgb(14, 172, 64)' || /^lab\(61\.68\d* -55\.35\d* 43\.17\d*\)$/.test(colour);
}

test('a screenshot of every screen, light and dark', async () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const [name, state] of Object.entries(SCREENS)) {
      const ui = await openPage(env.browser, env.server, {
        colorScheme,
        clock: CLOCK,
        replies: { get_state: { result: state } },
      });
      try {
        await until(ui.page, () => document.querySelector('main h1') !== null);
        await ui.page.evaluate(() => document.fonts.ready);
        if (name === 'welcome') {
          // Show the warning note too.
          await ui.page.evaluate(() => {
            window.__stub.replies.start_pairing = { error: 'offline' };
          });
          await ui.page.locator('.actions button').click();
          await until(ui.page, () => document.querySelector('p.note.warn') !== null);
        }
        await screenshot(ui.page, `${name}-${colorScheme}`);
        assert.deepEqual(ui.errors, [], `${name} ${colorScheme}`);
      } finally {
        await ui.close();
      }
    }
  }
});

test('palette: light and dark, primary stays green, QR stays white, dots and lines', async () => {
  const expected = {
    light: {
      bg: 'rgb(255, 255, 255)',
      ink: 'rgb(15, 26, 21)',
      soft: 'rgb(91, 102, 97)',
      line: 'rgb(225, 230, 227)',
      warn: 'rgb(180, 82, 10)',
    },
    dark: {
      bg: 'rgb(15, 20, 18)',
      ink: 'rgb(232, 238, 234)',
      soft: 'rgb(154, 167, 161)',
      line: 'rgb(38, 48, 43)',
      warn: 'rgb(240, 168, 104)',
    },
  };
  for (const colorScheme of ['light', 'dark']) {
    const want = expected[colorScheme];
    const ui = await openPage(env.browser, env.server, {
      colorScheme,
      replies: { get_state: { result: SCREENS.linked } },
    });
    try {
      await until(ui.page, () => document.querySelector('main h1') !== null);
      const style = (selector, property) =>
        ui.page
          .locator(selector)
          .first()
          .evaluate((el, p) => getComputedStyle(el)[p], property);
      assert.equal(await style('body', 'backgroundColor'), want.bg);
      assert.equal(await style('.actions', 'backgroundColor'), want.bg);
      assert.equal(await style('h1', 'color'), want.ink);
      assert.equal(await style('h2', 'color'), want.soft);
      assert.equal(await style('.dot.offline', 'backgroundColor'), want.line);
      assert.equal(await style('.dot.idle', 'backgroundColor'), want.soft);
      assert.ok(isPrimaryGreen(await style('.dot.printing', 'backgroundColor')));
      assert.ok(isPrimaryGreen(await style('.dot.found', 'backgroundColor')));
      assert.ok(isPrimaryGreen(await style('.callout', 'borderTopColor')));
      assert.equal(await style('small.needs', 'color'), want.warn);
      assert.equal(await style('li:has(.found) small:not(.needs)', 'color'), want.soft);
      const button = '.actions button.primary';
      assert.ok(isPrimaryGreen(await style(button, 'backgroundColor')), colorScheme);
      assert.equal(await style(button, 'color'), 'rgb(255, 255, 255)');

      await ui.emit(SCREENS.pairing);
      assert.equal(await style('.scan img', 'backgroundColor'), 'rgb(255, 255, 255)');
      assert.deepEqual(
        await ui.page
          .locator('.scan img')
          .evaluate((img) => [img.getBoundingClientRect().width, img.getBoundingClientRect().height]),
        [116, 116],
      );
      await ui.emit(snapshot({ pairingError: 'denied' }));
      await ui.page.evaluate(() => {
        window.__stub.replies.start_pairing = { error: 'x' };
      });
      await ui.page.locator('.actions button').click();
      await until(ui.page, () => document.querySelector('p.note.warn') !== null);
      assert.equal(await style('p.note.warn', 'color'), want.warn);
    } finally {
      await ui.close();
    }
  }
});

test('fonts: Alegreya Sans from the page, WOFF2 only, only the faces the text needs', async () => {
  env.server.served.length = 0;
  const ui = await openPage(env.browser, env.server, { replies: { get_state: { result: SCREENS.linked } } });
  try {
    await until(ui.page, () => document.querySelector('main h1') !== null);
    await ui.page.evaluate(() => document.fonts.ready);
    await until(ui.page, () => document.fonts.check('800 32px "Alegreya Sans"', 'Linked'));
    const fonts = env.server.served.filter((path) => path.includes('alegreya-sans'));
    const faces = fonts.map((path) =>
      /alegreya-sans-([a-z-]+)-(\d+)-normal-[\w-]{8}\.(woff2?)$/.exec(path).slice(1).join(' '),
    );
    // Plain text, bold names and the heavy title and header; all in the Latin range.
    assert.deepEqual(faces.sort(), ['latin 400 woff2', 'latin 700 woff2', 'latin 800 woff2']);
    assert.equal(
      await ui.page.evaluate(() => getComputedStyle(document.documentElement).fontFamily),
      '"Alegreya Sans", ui-sans-serif, system-ui, sans-serif',
    );
  } finally {
    await ui.close();
  }
});

test("fonts: each subset's face is fetched for the characters of its range", async () => {
  // The device name, in plain text on the linked screen, brings one more face at weight 400;
  // everything else on that screen is Latin.
  const cases = [
    ['Ѣѣ', 'cyrillic-ext'],
    ['Мастерская', 'cyrillic'],
    ['ἀἐ', 'greek-ext'],
    ['Εργαστήριο', 'greek'],
    ['Xạ', 'vietnamese'],
    ['Łódź', 'latin-ext'],
  ];
  const latin = ['latin 400 woff2', 'latin 700 woff2', 'latin 800 woff2'];
  for (const [deviceName, subset] of cases) {
    env.server.served.length = 0;
    const state = snapshot({ link: 'linked', connection: 'online', scannedOnce: true, deviceName });
    const ui = await openPage(env.browser, env.server, { replies: { get_state: { result: state } } });
    try {
      await until(ui.page, () => document.querySelector('main h1') !== null);
      await until(ui.page, (text) => document.fonts.check('400 17px "Alegreya Sans"', text), deviceName);
      await ui.page.evaluate(() => document.fonts.ready);
      const faces = env.server.served
        .filter((path) => path.includes('alegreya-sans'))
        .map((path) => /alegreya-sans-([a-z-]+)-(\d+)-normal-[\w-]{8}\.(woff2?)$/.exec(path).slice(1).join(' '));
      assert.deepEqual(faces.sort(), [...latin, `${subset} 400 woff2`].sort(), deviceName);
      // 28 faces in all: 4 weights of 7 subsets, WOFF2 named before WOFF in each.
      const rules = await ui.page.evaluate(() =>
        [...document.styleSheets]
          .flatMap((sheet) => [...sheet.cssRules])
          .filter((rule) => rule instanceof CSSFontFaceRule)
          .map((rule) => rule.style.getPropertyValue('src')),
      );
      assert.equal(rules.length, 28);
      for (const src of rules)
        assert.match(src, /\.woff2"?\) format\("?woff2"?\), url\("?[^)]+\.woff"?\) format\("?woff"?\)$/);
    } finally {
      await ui.close();
    }
  }
});

test('disabled button, focus ring for the keyboard only, selection only of the code', async () => {
  const ui = await openPage(env.browser, env.server, {
    clock: CLOCK,
    replies: { get_state: { result: snapshot() }, start_pairing: { hold: true } },
  });
  try {
    await until(ui.page, () => document.querySelector('main h1') !== null);
    const button = ui.page.locator('.actions button');
    const outline = () => button.evaluate((b) => getComputedStyle(b).outlineStyle);

    await button.click();
    assert.equal(await outline(), 'none');
    assert.deepEqual(
      await button.evaluate((b) => [b.disabled, getComputedStyle(b).opacity, getComputedStyle(b).cursor]),
      [true, '0.6', 'progress'],
    );
    await ui.answer('start_pairing', { result: null });
    await until(ui.page, () => !document.querySelector('.actions button').disabled);

    // Start the keyboard's way through the page from the title, then move to the button.
    await ui.page.locator('h1').click();
    await ui.page.keyboard.press('Tab');
    assert.equal(await button.evaluate((b) => document.activeElement === b), true);
    assert.equal(await outline(), 'solid');
    assert.equal(await button.evaluate((b) => getComputedStyle(b).outlineWidth), '3px');
    assert.equal(await button.evaluate((b) => getComputedStyle(b).outlineOffset), '2px');

    await ui.emit(SCREENS.pairing);
    const selectable = (selector) =>
      ui.page
        .locator(selector)
        .first()
        .evaluate((el) => getComputedStyle(el).userSelect);
    assert.equal(await selectable('.code'), 'text');
    for (const selector of ['body', 'h1', '.scan p', 'header span', '.actions button']) {
      assert.equal(await selectable(selector), 'none', selector);
    }
    await ui.page.locator('.code').selectText();
    assert.equal(await ui.page.evaluate(() => String(window.getSelection())), 'K7Q2MX');
  } finally {
    await ui.close();
  }
});

test('spinner turns unless reduced motion is asked for', async () => {
  const state = SCREENS['linked-scanning'];
  for (const [reducedMotion, animation] of [
    ['no-preference', 'spin'],
    ['reduce', 'none'],
  ]) {
    const ui = await openPage(env.browser, env.server, { reducedMotion, replies: { get_state: { result: state } } });
    try {
      await until(ui.page, () => document.querySelector('.spinner') !== null);
      const spinner = await ui.page.locator('.spinner').evaluate((el) => {
        const s = getComputedStyle(el);
        return [s.animationName, s.animationDuration, s.borderTopWidth, s.width];
      });
      assert.deepEqual(spinner, [animation, animation === 'none' ? '0s' : '0.9s', '2px', '16px'], reducedMotion);
    } finally {
      await ui.close();
    }
  }
});

test('bottom row: at the window edge when the screen fits and while a long screen scrolls', async () => {
  const ui = await openPage(env.browser, env.server, { replies: { get_state: { result: snapshot() } } });
  try {
    await until(ui.page, () => document.querySelector('main h1') !== null);
    const layout = () =>
      ui.page.evaluate(() => {
        const main = document.querySelector('main');
        const rect = (selector) => document.querySelector(selector)?.getBoundingClientRect();
        return {
          scrolls: main.scrollHeight > main.clientHeight,
          pageScrolls: document.scrollingElement.scrollHeight > window.innerHeight,
          rowBottom: rect('.actions').bottom,
          buttonBottom: rect('.actions button:last-child').bottom,
          headerTop: rect('header').top,
          footer: rect('p.small') && [rect('p.small').top, rect('p.small').bottom],
        };
      });
    const fits = await layout();
    assert.deepEqual(fits, {
      scrolls: false,
      pageScrolls: false,
      rowBottom: 640,
      buttonBottom: 620,
      headerTop: 22,
      footer: undefined,
    });

    const printers = Array.from({ length: 12 }, (_, i) => printer({ id: `p${i}`, name: `Printer ${i}` }));
    await ui.emit({ ...SCREENS.linked, printers });
    const top = await layout();
    assert.equal(top.scrolls, true);
    assert.equal(top.pageScrolls, false);
    assert.equal(top.rowBottom, 640);
    assert.equal(top.buttonBottom, 620);
    assert.equal(top.headerTop, 22);

    // At the end the header has scrolled away; the row stays in view above the footer line.
    await ui.page.evaluate(() => document.querySelector('main').scrollTo(0, 100_000));
    const bottom = await layout();
    assert.ok(bottom.headerTop < 0, `header at ${bottom.headerTop}`);
    assert.ok(bottom.buttonBottom <= bottom.footer[0] && bottom.footer[1] <= 640, JSON.stringify(bottom));
    await ui.page.evaluate(() => document.querySelector('main').scrollTo(0, 200));
    const middle = await layout();
    assert.equal(middle.rowBottom, 640);
    assert.ok(middle.headerTop < 0);
    await screenshot(ui.page, 'linked-scrolled-light');
  } finally {
    await ui.close();
  }
});
