// The linked screen in a real browser.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { browserPerFile, find, openPage, printer, snapshot, until } from './harness.js';

const env = browserPerFile();

function linked(fields = {}) {
  return snapshot({
    link: 'linked',
    account: { name: 'Ada Lovelace' },
    connection: 'online',
    scannedOnce: true,
    ...fields,
  });
}

async function linkedPage(first = linked()) {
  const ui = await openPage(env.browser, env.server, { replies: { get_state: { result: first } } });
  await until(ui.page, () => document.querySelector('main h1')?.textContent === 'Linked');
  return ui;
}

// The screen's parts in order, as [tag.classes, text] pairs of the section's children.
function outline(page) {
  return page
    .locator('section.screen')
    .evaluate((section) =>
      [...section.children].map((el) => [
        [el.tagName.toLowerCase(), ...el.classList].join('.'),
        el.tagName === 'UL' ? el.children.length : el.textContent,
      ]),
    );
}

test('account line, connection note and the screen in order', async () => {
  const ui = await linkedPage();
  try {
    assert.deepEqual(await outline(ui.page), [
      ['h1', 'Linked'],
      ['p.quiet', 'As Ada Lovelace, on Workshop PC.'],
      ['h2', 'On your network'],
      ['div.empty', "No printers found yet. Check that they're on and on the same network as this computer.Look again"],
      ['div.actions', 'Done'],
      ['p.quiet.small', "Vesk stays in your tray. Closing this window doesn't stop it."],
    ]);
    const cases = [
      [
        { account: null, connection: 'connecting' },
        'To your account, on Workshop PC.',
        'Connecting to quillforge.app\u2026',
      ],
      [{ connection: 'offline' }, 'As Ada Lovelace, on Workshop PC.', "Can't reach quillforge.app. Trying again."],
      [
        { connection: 'online', account: { name: '<img src=x onerror=alert(1)>' } },
        'As <img src=x onerror=alert(1)>, on Workshop PC.',
        null,
      ],
    ];
    for (const [fields, account, note] of cases) {
      await ui.emit(linked(fields));
      assert.equal(await ui.page.locator('section > p.quiet').first().textContent(), account);
      const notes = await ui.page.locator('p.note').allTextContents();
      assert.deepEqual(notes, note == null ? [] : [note], JSON.stringify(fields));
    }
    assert.equal(await ui.page.locator('section img').count(), 0);
  } finally {
    await ui.close();
  }
});

test('each printer state: status line and dot', async () => {
  const printers = [
    printer({ id: 'a', name: 'Alpha', state: 'printing', progress: 0.456, timeLeftSeconds: 5400 }),
    printer({ id: 'b', name: 'Bravo', state: 'printing', progress: null, timeLeftSeconds: 600 }),
    printer({ id: 'c', name: 'Charlie', state: 'printing', progress: null, timeLeftSeconds: null }),
    printer({ id: 'd', name: 'Delta', state: 'printing', progress: 0.5, timeLeftSeconds: 3599 }),
    printer({ id: 'e', name: 'Echo', state: 'paused', message: null }),
    printer({ id: 'f', name: 'Foxtrot', state: 'paused', message: 'Filament ran out' }),
    printer({ id: 'g', name: 'Golf', state: 'finished' }),
    printer({ id: 'h', name: 'Hotel', state: 'error', message: null }),
    printer({ id: 'i', name: 'India', state: 'error', message: 'Heater failure' }),
    printer({ id: 'j', name: 'Juliet', state: 'offline' }),
    printer({ id: 'k', name: 'Kilo', kind: 'octoprint', state: 'needs_approval', message: null }),
    printer({ id: 'l', name: 'Lima', state: 'idle', kind: 'moonraker' }),
    printer({ id: 'm', name: 'Mike', state: 'idle', kind: 'bambu_connect' }),
  ];
  const ui = await linkedPage(linked({ printers, bambuConnect: true }));
  try {
    const rows = await ui.page
      .locator('ul.list')
      .first()
      .locator('li')
      .evaluateAll((lis) =>
        lis.map((li) => [
          li.querySelector('span').className,
          li.querySelector('span').getAttribute('aria-hidden'),
          li.querySelector('div > b').textContent,
          li.querySelector('div > small').textContent,
        ]),
      );
    assert.deepEqual(rows, [
      ['dot printing', 'true', 'Alpha', 'Printing 46%, 1 h 30 min left'],
      ['dot printing', 'true', 'Bravo', 'Printing, 10 min left'],
      ['dot printing', 'true', 'Charlie', 'Printing'],
      ['dot printing', 'true', 'Delta', 'Printing 50%, 1 h 0 min left'],
      ['dot paused', 'true', 'Echo', 'Paused'],
      ['dot paused', 'true', 'Foxtrot', 'Filament ran out'],
      ['dot finished', 'true', 'Golf', 'Finished'],
      ['dot error', 'true', 'Hotel', 'Needs attention'],
      ['dot error', 'true', 'India', 'Heater failure'],
      ['dot offline', 'true', 'Juliet', "Can't reach it"],
      ['dot needs_approval', 'true', 'Kilo', 'Press Allow in OctoPrint'],
      ['dot idle', 'true', 'Lima', 'Ready'],
      ['dot idle', 'true', 'Mike', 'Prints through Bambu Connect'],
    ]);
    assert.equal(await ui.page.locator('h2').first().textContent(), 'Your printers');
    assert.equal(await ui.page.locator('p.scanning, .empty p').textContent(), 'No other printers found.');

    // Lines are kept by id: a new snapshot updates Alpha's own line in place.
    const alpha = await ui.page.locator('ul.list li').first().elementHandle();
    await ui.emit(
      linked({
        printers: [{ ...printers[0], progress: 0.9, timeLeftSeconds: 20 }, ...printers.slice(1)],
        bambuConnect: true,
      }),
    );
    assert.equal(
      await alpha.evaluate((li) => li.isConnected && li.querySelector('small').textContent),
      'Printing 90%, 0 min left',
    );
  } finally {
    await ui.close();
  }
});

test('Bambu Connect callout: when it shows and its two forms', async () => {
  const bambu = printer({ id: 'x1', name: 'X1C', kind: 'bambu_connect' });
  const other = printer({ id: 'mk4', name: 'MK4' });
  const bambuFind = find({ key: 'ssdp:1', kind: 'bambu_connect', name: 'P1S' });
  const ui = await linkedPage();
  try {
    const cases = [
      [{ printers: [bambu], bambuConnect: false, bambuConnectForThisOs: true }, 'install'],
      [{ printers: [other], discovered: [bambuFind], bambuConnect: false, bambuConnectForThisOs: true }, 'install'],
      [{ printers: [bambu], bambuConnect: false, bambuConnectForThisOs: false, slicers: ['orcaslicer'] }, 'elsewhere'],
      [
        {
          printers: [bambu],
          bambuConnect: false,
          bambuConnectForThisOs: false,
          slicers: ['prusaslicer', 'bambu_studio'],
        },
        'elsewhere',
      ],
      // Without Bambu Studio or OrcaSlicer on this computer the callout doesn't send the user to them.
      [
        { printers: [bambu], bambuConnect: false, bambuConnectForThisOs: false, slicers: ['prusaslicer', 'cura'] },
        'no slicer',
      ],
      [{ discovered: [bambuFind], bambuConnect: false, bambuConnectForThisOs: false, slicers: null }, 'no slicer'],
      [{ printers: [bambu], discovered: [bambuFind], bambuConnect: true, bambuConnectForThisOs: true }, null],
      [{ printers: [other], discovered: [find({})], bambuConnect: false, bambuConnectForThisOs: true }, null],
    ];
    for (const [fields, form] of cases) {
      await ui.emit(linked(fields));
      const callout = ui.page.locator('div.callout');
      const label = JSON.stringify(fields);
      if (form == null) {
        assert.equal(await callout.count(), 0, label);
        continue;
      }
      const parts = await callout.evaluate((div) =>
        [...div.children].map((el) => [el.tagName.toLowerCase(), el.className, el.textContent]),
      );
      const expected = {
        install: [
          ['p', '', 'Bambu Lab printers print through Bambu Connect. Install it on this computer first.'],
          ['button', 'secondary', 'Get Bambu Connect'],
        ],
        elsewhere: [
          [
            'p',
            '',
            'Bambu Lab printers print through Bambu Connect, which is made for Windows and macOS only. Here, open your prints in Bambu Studio or OrcaSlicer and print from there.',
          ],
        ],
        'no slicer': [
          ['p', '', 'Bambu Lab printers print through Bambu Connect, which is made for Windows and macOS only.'],
        ],
      }[form];
      assert.deepEqual(parts, expected, label);
      // The callout sits between the account line and the lists.
      assert.equal(await ui.page.locator('section > p.quiet + div.callout').count(), 1, label);
    }
    await ui.emit(linked({ printers: [bambu], bambuConnectForThisOs: true }));
    await ui.page.locator('div.callout button').click();
    await until(ui.page, () => window.__stub.calls.length >= 2);
    assert.deepEqual((await ui.calls()).at(-1), { cmd: 'open', args: { page: 'bambu_connect' } });
  } finally {
    await ui.close();
  }
});

test('network list: spinner, finds with their needs, empty texts and the buttons', async () => {
  const finds = [
    find({ key: 'm:1', name: 'Voron', model: 'Voron 2.4', kind: 'moonraker', host: '192.0.2.5', needs: 'nothing' }),
    find({ key: 'p:1', name: 'MK4', model: 'MK4', kind: 'prusalink', host: '192.0.2.6', needs: 'password' }),
    find({ key: 'o:1', name: 'Octo', model: null, kind: 'octoprint', host: 'octopi.local', needs: 'approval' }),
    find({ key: 'o:2', name: 'Octo 2', model: '', kind: 'octoprint', host: '192.0.2.9', needs: 'api_key' }),
  ];
  const ui = await linkedPage(linked({ scannedOnce: false }));
  try {
    // Right after linking, before any scan has finished: the spinner.
    const spinnerLine = ui.page.locator('p.scanning');
    assert.equal(await spinnerLine.textContent(), ' Looking for printers\u2026');
    assert.equal(await spinnerLine.locator('span.spinner').getAttribute('aria-hidden'), 'true');
    assert.equal(
      await ui.page
        .locator('h2')
        .allTextContents()
        .then((t) => t.join('|')),
      'On your network',
    );

    await ui.emit(linked({ discovered: finds }));
    const rows = await ui.page
      .locator('ul.list li')
      .evaluateAll((lis) =>
        lis.map((li) => [
          li.querySelector('span').className,
          ...[...li.querySelectorAll('div > *')].map(
            (el) => `${el.tagName.toLowerCase()}${el.className ? '.' + el.className : ''}:${el.textContent}`,
          ),
        ]),
      );
    assert.deepEqual(rows, [
      ['dot found', 'b:Voron', 'small:Voron 2.4 \u00b7 Klipper \u00b7 192.0.2.5'],
      [
        'dot found',
        'b:MK4',
        'small:PrusaLink \u00b7 192.0.2.6',
        "small.needs:Needs the PrusaLink password from the printer's screen",
      ],
      ['dot found', 'b:Octo', 'small:OctoPrint \u00b7 octopi.local', "small.needs:You'll press Allow in OctoPrint"],
      ['dot found', 'b:Octo 2', 'small:OctoPrint \u00b7 192.0.2.9', 'small.needs:Needs its API key'],
    ]);
    const actions = () =>
      ui.page.locator('.actions button').evaluateAll((bs) => bs.map((b) => [b.className, b.textContent]));
    assert.deepEqual(await actions(), [
      ['primary', 'Add them on quillforge.app'],
      ['secondary', 'Done'],
    ]);

    // A scan running while finds are listed: the spinner takes their place, the buttons stay.
    await ui.emit(linked({ discovered: finds, scanning: true }));
    assert.equal(await ui.page.locator('ul.list').count(), 0);
    assert.equal(await spinnerLine.count(), 1);
    assert.deepEqual(await actions(), [
      ['primary', 'Add them on quillforge.app'],
      ['secondary', 'Done'],
    ]);
    await ui.page.locator('.actions button.primary').click();
    await ui.page.locator('.actions button.secondary').click();

    // Nothing found.
    await ui.emit(linked({ printers: [printer({})] }));
    assert.equal(await ui.page.locator('.empty p').textContent(), 'No other printers found.');
    assert.deepEqual(await actions(), [['primary', 'Done']]);
    await ui.page.locator('.empty button.text').click();
    await ui.page.locator('.actions button.primary').click();
    await ui.emit(linked());
    assert.equal(
      await ui.page.locator('.empty p').textContent(),
      "No printers found yet. Check that they're on and on the same network as this computer.",
    );
    assert.equal(await ui.page.locator('.empty button').textContent(), 'Look again');

    await until(ui.page, () => window.__stub.calls.length >= 5);
    assert.deepEqual((await ui.calls()).slice(1), [
      { cmd: 'open', args: { page: 'printers' } },
      { cmd: 'done', args: {} },
      { cmd: 'scan', args: {} },
      { cmd: 'done', args: {} },
    ]);
    assert.deepEqual(ui.errors, []);
  } finally {
    await ui.close();
  }
});

test('no command error text is ever shown', async () => {
  const ui = await openPage(env.browser, env.server, {
    replies: {
      get_state: { result: snapshot() },
      start_pairing: { error: 'E-start-pairing' },
      cancel_pairing: { error: 'E-cancel' },
      open: { error: 'E-open' },
      scan: { error: 'E-scan' },
      done: { error: 'E-done' },
    },
  });
  const settledText = async (calls) => {
    await until(ui.page, (n) => window.__stub.calls.length >= n, calls);
    await ui.page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
    return ui.page.locator('body').innerText();
  };
  try {
    await until(ui.page, () => document.querySelector('main h1') !== null);
    await ui.page.locator('.actions button').click();
    let text = await settledText(2);
    assert.ok(text.includes("Couldn't reach quillforge.app."), text);

    await ui.emit(
      snapshot({
        link: 'pairing',
        pairing: { code: 'C', verificationUrl: 'https://quillforge.app/x', qrSvg: '', expiresAtUnix: 0 },
      }),
    );
    for (const button of await ui.page.locator('.actions button').all()) await button.click();
    text += await settledText(4);

    await ui.emit(linked({ printers: [printer({ kind: 'bambu_connect' })], bambuConnectForThisOs: true }));
    await ui.page.locator('.callout button').click();
    await ui.page.locator('.empty button').click();
    await ui.page.locator('.actions button').click();
    text += await settledText(7);

    assert.deepEqual(
      (await ui.calls()).map((c) => c.cmd),
      ['get_state', 'start_pairing', 'open', 'cancel_pairing', 'open', 'scan', 'done'],
    );
    assert.equal(/E-[a-z-]+/.test(text), false, text);
    assert.equal(await ui.page.locator('main h1').textContent(), 'Linked');
    assert.deepEqual(ui.errors, []);
  } finally {
    await ui.close();
  }
});
