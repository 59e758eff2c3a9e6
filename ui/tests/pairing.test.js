// The root, the welcome screen and the pairing screen in a real browser.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { browserPerFile, openPage, snapshot, until } from './harness.js';

const env = browserPerFile();

const PAIRING = {
  code: 'K7Q-2MX',
  verificationUrl: 'https://quillforge.app/vesk/approve?c=K7Q-2MX',
  qrSvg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><path d="M0 0h2v2H0z" fill="#000"/></svg>',
  expiresAtUnix: 0,
};

function pairingSnapshot(pairing = {}) {
  return snapshot({ link: 'pairing', pairing: { ...PAIRING, ...pairing } });
}

async function screenTitle(page) {
  return page.locator('main h1').textContent();
}

test('nothing is drawn before the first snapshot; then the snapshot picks the screen', async () => {
  const ui = await openPage(env.browser, env.server, { replies: { get_state: { hold: true } } });
  try {
    await until(ui.page, () => window.__stub.calls.length >= 1);
    assert.equal(await ui.page.locator('#root').innerHTML(), '');
    assert.equal(await ui.page.locator('header').count(), 0);

    const cases = [
      [snapshot({ link: 'unlinked' }), 'Print straight from Quillforge'],
      [snapshot({ link: 'pairing', pairing: null }), 'Print straight from Quillforge'],
      [pairingSnapshot(), 'Approve it in your browser'],
      [snapshot({ link: 'linked', pairing: PAIRING }), 'Linked'],
      [snapshot({ link: 'something else' }), 'Print straight from Quillforge'],
    ];
    for (const [state, title] of cases) {
      await ui.emit(state);
      assert.equal(await screenTitle(ui.page), title, JSON.stringify({ link: state.link, pairing: state.pairing }));
      assert.equal(await ui.page.locator('header span').textContent(), 'Quillforge Vesk');
      assert.equal(await ui.page.locator('header img').getAttribute('alt'), '');
    }
    // The late answer of get_state still becomes the state, whole.
    await ui.answer('get_state', { result: snapshot({ link: 'unlinked', pairingError: 'denied' }) });
    await until(
      ui.page,
      () => document.querySelector('p.note')?.textContent === 'The link was turned down in the browser.',
    );
    const calls = await ui.calls();
    assert.deepEqual(calls[0], { cmd: 'get_state', args: {} });
    assert.deepEqual(ui.errors, []);
  } finally {
    await ui.close();
  }
});

test('the answer of get_state is drawn; a failed get_state leaves the page empty until an event', async () => {
  const answered = await openPage(env.browser, env.server, { replies: { get_state: { result: pairingSnapshot() } } });
  try {
    await until(answered.page, () => document.querySelector('main h1') !== null);
    assert.equal(await screenTitle(answered.page), 'Approve it in your browser');
  } finally {
    await answered.close();
  }
  const failed = await openPage(env.browser, env.server, { replies: { get_state: { error: 'no state' } } });
  try {
    await until(failed.page, () => window.__stub.calls.length >= 1);
    assert.equal(await failed.page.locator('#root').innerHTML(), '');
    await failed.emit(snapshot());
    assert.equal(await screenTitle(failed.page), 'Print straight from Quillforge');
    assert.equal(
      await failed.page
        .locator('body')
        .innerText()
        .then((t) => t.includes('no state')),
      false,
    );
  } finally {
    await failed.close();
  }
});

test('welcome screen texts and its state note in priority order', async () => {
  const ui = await openPage(env.browser, env.server, { replies: { get_state: { result: snapshot() } } });
  try {
    await until(ui.page, () => document.querySelector('main h1') !== null);
    const paragraphs = await ui.page.locator('section.screen > p').allTextContents();
    assert.deepEqual(paragraphs, [
      'Link this computer to your Quillforge account. Then Print on quillforge.app, or on your phone, sends the model to your printer: Bambu Lab through Bambu Connect, Klipper, Prusa and OctoPrint printers straight away.',
      'You manage printers and prints on quillforge.app. This app just sits in your tray.',
    ]);
    assert.equal(await ui.page.locator('section.screen > p.quiet').count(), 1);
    const button = ui.page.locator('.actions button.primary');
    assert.equal(await button.textContent(), 'Link to Quillforge');

    const cases = [
      [{ pairingError: 'expired', unlinkedByServer: true }, 'The code ran out. Get a new one.'],
      [{ pairingError: 'denied', unlinkedByServer: false }, 'The link was turned down in the browser.'],
      [
        { pairingError: "Couldn't save the link: disk full", unlinkedByServer: true },
        'This computer was unlinked on quillforge.app.',
      ],
      [
        { pairingError: "Couldn't save the link: disk full", unlinkedByServer: false },
        "Couldn't save the link: disk full",
      ],
      [{ pairingError: '<b>not markup</b>', unlinkedByServer: false }, '<b>not markup</b>'],
      [{ pairingError: '', unlinkedByServer: false }, null],
      [{ pairingError: null, unlinkedByServer: false }, null],
    ];
    for (const [fields, note] of cases) {
      await ui.emit(snapshot(fields));
      const notes = await ui.page.locator('p.note').allTextContents();
      assert.deepEqual(notes, note == null ? [] : [note], JSON.stringify(fields));
    }
    assert.equal(await ui.page.locator('p.note b').count(), 0);
  } finally {
    await ui.close();
  }
});

test('"Link to Quillforge": busy while waiting, warning on failure, never the error text', async () => {
  const ui = await openPage(env.browser, env.server, {
    replies: { get_state: { result: snapshot({ pairingError: 'expired' }) }, start_pairing: { hold: true } },
  });
  try {
    const button = ui.page.locator('.actions button');
    await button.click();
    await until(ui.page, () => document.querySelector('.actions button').disabled);
    assert.equal(await button.textContent(), 'Opening quillforge.app\u2026');
    assert.deepEqual((await ui.calls()).at(-1), { cmd: 'start_pairing', args: {} });

    // Snapshots keep being drawn while the command waits.
    await ui.emit(snapshot({ pairingError: 'denied' }));
    assert.deepEqual(await ui.page.locator('p.note').allTextContents(), ['The link was turned down in the browser.']);
    assert.equal(await button.isDisabled(), true);

    await ui.answer('start_pairing', { error: 'HTTP 503: upstream exploded' });
    await until(ui.page, () => !document.querySelector('.actions button').disabled);
    assert.equal(await button.textContent(), 'Link to Quillforge');
    assert.deepEqual(await ui.page.locator('p.note').evaluateAll((ps) => ps.map((p) => [p.className, p.textContent])), [
      ['note', 'The link was turned down in the browser.'],
      ['note warn', "Couldn't reach quillforge.app. Check your connection and try again."],
    ]);
    assert.equal((await ui.page.locator('body').innerText()).includes('upstream'), false);

    // Pressing again first takes the warning away.
    await button.click();
    await until(ui.page, () => document.querySelector('p.note.warn') === null);
    assert.equal(await button.isDisabled(), true);

    // Success: the snapshot with the pairing brings the pairing screen, before or after the answer.
    await ui.emit(pairingSnapshot({ expiresAtUnix: Math.floor(Date.now() / 1000) + 300 }));
    assert.equal(await screenTitle(ui.page), 'Approve it in your browser');
    await ui.answer('start_pairing', { result: PAIRING });
    assert.equal(await screenTitle(ui.page), 'Approve it in your browser');

    // Back on the welcome screen it starts afresh: not busy, no warning.
    await ui.emit(snapshot());
    assert.equal(await ui.page.locator('.actions button').isDisabled(), false);
    assert.equal(await ui.page.locator('p.note').count(), 0);
    assert.deepEqual(ui.errors, []);
  } finally {
    await ui.close();
  }
});

test('pairing screen: code, QR image, device name and the commands of its buttons', async () => {
  const start = 1_800_000_000_000;
  const ui = await openPage(env.browser, env.server, { clock: start, replies: { get_state: { result: snapshot() } } });
  try {
    await until(ui.page, () => document.querySelector('main h1') !== null);
    const svg = PAIRING.qrSvg;
    await ui.emit(
      snapshot({
        link: 'pairing',
        deviceName: 'Desk <i>PC</i>',
        pairing: { ...PAIRING, code: 'ab 12-Cd', expiresAtUnix: start / 1000 + 600 },
      }),
    );
    const screen = ui.page.locator('section.screen');
    assert.equal(
      await screen.locator('> p').first().innerHTML(),
      'We opened quillforge.app. Check that it shows this code, then press <b>Link</b>.',
    );
    const code = screen.locator('div.code');
    assert.equal(await code.getAttribute('aria-label'), 'Pairing code');
    assert.equal(await code.textContent(), 'ab 12-Cd');
    const img = screen.locator('.scan > img');
    assert.equal(await img.getAttribute('alt'), 'QR code for the approval page');
    assert.equal(await img.getAttribute('src'), 'data:image/svg+xml;utf8,' + encodeURIComponent(svg));
    assert.equal(await img.evaluate((i) => i.complete && i.naturalWidth > 0), true);
    assert.deepEqual(await screen.locator('.scan > div > p').allTextContents(), [
      'Or scan it with your phone.',
      'For Desk <i>PC</i>. The code works for 10 more minutes.',
    ]);
    assert.equal(await screen.locator('i').count(), 0);

    const buttons = screen.locator('.actions button');
    assert.deepEqual(await buttons.evaluateAll((bs) => bs.map((b) => [b.className, b.textContent])), [
      ['secondary', 'Open the page again'],
      ['text', 'Cancel'],
    ]);
    await buttons.nth(0).click();
    await buttons.nth(1).click();
    await until(ui.page, () => window.__stub.calls.length >= 3);
    assert.deepEqual((await ui.calls()).slice(1), [
      { cmd: 'open', args: { page: 'verification' } },
      { cmd: 'cancel_pairing', args: {} },
    ]);
    // "Cancel" changes nothing by itself: the screen follows the snapshots.
    assert.equal(await screenTitle(ui.page), 'Approve it in your browser');

    // An empty QR text: no image, no phone line, the quiet line stays.
    await ui.emit(pairingSnapshot({ qrSvg: '', expiresAtUnix: start / 1000 + 600 }));
    assert.equal(await screen.locator('img').count(), 0);
    assert.deepEqual(await screen.locator('.scan p').allTextContents(), [
      'For Workshop PC. The code works for 10 more minutes.',
    ]);
  } finally {
    await ui.close();
  }
});

test('pairing screen minutes follow its clock, refreshed every 15 seconds', async () => {
  const start = 1_800_000_000_000; // a whole second, in ms
  const now = start / 1000;
  const ui = await openPage(env.browser, env.server, { clock: start, replies: { get_state: { result: snapshot() } } });
  try {
    await until(ui.page, () => document.querySelector('main h1') !== null);
    const line = ui.page.locator('.scan p.quiet');
    const cases = [
      [601, 'For Workshop PC. The code works for 11 more minutes.'],
      [600, 'For Workshop PC. The code works for 10 more minutes.'],
      [30, 'For Workshop PC. The code works for 1 more minute.'],
      [-1, 'For Workshop PC. The code works for 0 more minutes.'],
    ];
    for (const [ahead, text] of cases) {
      // A new pairing screen each time, so its clock is taken afresh at `now`.
      await ui.emit(snapshot());
      await ui.emit(pairingSnapshot({ expiresAtUnix: now + ahead }));
      assert.equal(await line.textContent(), text, `${ahead} s ahead`);
    }

    await ui.emit(snapshot());
    await ui.emit(pairingSnapshot({ expiresAtUnix: now + 61 }));
    assert.match(await line.textContent(), /for 2 more minutes\.$/);
    await ui.page.clock.runFor(14_000); // no refresh before 15 s
    assert.match(await line.textContent(), /for 2 more minutes\.$/);
    await ui.page.clock.runFor(1_001); // refreshed at 15 s: 46 s left
    assert.match(await line.textContent(), /for 1 more minute\.$/);
    await ui.page.clock.runFor(60_000); // refreshed at 75 s: past the expiry
    assert.match(await line.textContent(), /for 0 more minutes\.$/);
    // The screen stays until a snapshot says otherwise.
    assert.equal(await screenTitle(ui.page), 'Approve it in your browser');

    await ui.emit(snapshot({ pairingError: 'expired' }));
    assert.deepEqual(await ui.page.locator('p.note').allTextContents(), ['The code ran out. Get a new one.']);
  } finally {
    await ui.close();
  }
});
