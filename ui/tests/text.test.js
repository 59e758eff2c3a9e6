// The page's text rules, checked as plain functions.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  accountLine,
  findLine,
  minutesLeft,
  minuteWord,
  printerLine,
  qrDataUrl,
  timeText,
  trayWord,
  welcomeNote,
} from '../src/text.js';

test('time left of a print', () => {
  const cases = [
    [0, '0 min'],
    [20, '0 min'],
    [29, '0 min'],
    [30, '1 min'],
    [90, '2 min'],
    [600, '10 min'],
    [3569, '59 min'],
    [3570, '1 h 0 min'], // 59.5 minutes round up into the next hour, never "60 min"
    [3599, '1 h 0 min'],
    [3600, '1 h 0 min'],
    [5400, '1 h 30 min'],
    [7199, '2 h 0 min'],
    [7169, '1 h 59 min'],
    [36000 + 45 * 60 + 30, '10 h 46 min'],
  ];
  for (const [seconds, text] of cases) assert.equal(timeText(seconds), text, `${seconds} s`);
});

test('printer status lines', () => {
  const cases = [
    [{ state: 'printing', progress: 0.456, timeLeftSeconds: 600 }, 'Printing 46%, 10 min left'],
    [{ state: 'printing', progress: 0.005, timeLeftSeconds: null }, 'Printing 1%'],
    [{ state: 'printing', progress: 1, timeLeftSeconds: 0 }, 'Printing 100%, 0 min left'],
    [{ state: 'printing', progress: null, timeLeftSeconds: 600 }, 'Printing, 10 min left'],
    [{ state: 'printing', progress: null, timeLeftSeconds: null }, 'Printing'],
    [{ state: 'paused', message: null }, 'Paused'],
    [{ state: 'paused', message: 'Filament ran out' }, 'Filament ran out'],
    [{ state: 'finished', message: 'ignored' }, 'Finished'],
    [{ state: 'error', message: null }, 'Needs attention'],
    [{ state: 'error', message: 'Nozzle too hot' }, 'Nozzle too hot'],
    [{ state: 'offline', message: 'ignored' }, "Can't reach it"],
    [{ state: 'needs_approval', message: null }, 'Press Allow in OctoPrint'],
    [{ state: 'needs_approval', message: 'Waiting for Allow' }, 'Waiting for Allow'],
    [{ state: 'idle', kind: 'bambu_connect' }, 'Prints through Bambu Connect'],
    [{ state: 'idle', kind: 'moonraker' }, 'Ready'],
    [{ state: 'something_new', kind: 'octoprint' }, 'Ready'],
    [{ state: 'something_new', kind: 'bambu_connect' }, 'Prints through Bambu Connect'],
  ];
  for (const [printer, line] of cases) assert.equal(printerLine(printer), line, JSON.stringify(printer));
});

test('minutes left on a pairing code', () => {
  const now = 1_700_000_000.25;
  const cases = [
    [now + 601, 11, 'minutes'],
    [now + 600, 10, 'minutes'],
    [now + 60.5, 2, 'minutes'],
    [now + 60, 1, 'minute'],
    [now + 30, 1, 'minute'],
    [now + 0.5, 1, 'minute'],
    [now, 0, 'minutes'],
    [now - 5, 0, 'minutes'],
    [now - 6000, 0, 'minutes'],
    ['not a number', 0, 'minutes'],
  ];
  for (const [expires, minutes, word] of cases) {
    assert.equal(minutesLeft(expires, now), minutes, `expires ${expires}`);
    assert.equal(minuteWord(minutes), word);
  }
});

test('welcome state note, first that applies', () => {
  const cases = [
    [{ pairingError: 'expired', unlinkedByServer: true }, 'The code ran out. Get a new one.'],
    [{ pairingError: 'denied', unlinkedByServer: true }, 'The link was turned down in the browser.'],
    [
      { pairingError: "Couldn't save the link: disk full", unlinkedByServer: true },
      'This computer was unlinked on quillforge.app.',
    ],
    [{ pairingError: null, unlinkedByServer: true }, 'This computer was unlinked on quillforge.app.'],
    [
      { pairingError: "Couldn't save the link: disk full", unlinkedByServer: false },
      "Couldn't save the link: disk full",
    ],
    [{ pairingError: '', unlinkedByServer: false }, ''],
    [{ pairingError: null, unlinkedByServer: false }, ''],
  ];
  for (const [snapshot, note] of cases) assert.equal(welcomeNote(snapshot), note, JSON.stringify(snapshot));
});

test('found printer lines', () => {
  const cases = [
    [
      { name: 'Voron', model: 'Voron 2.4', kind: 'moonraker', host: '192.0.2.5' },
      'Voron 2.4 \u00b7 Klipper \u00b7 192.0.2.5',
    ],
    [{ name: 'MK4', model: 'MK4', kind: 'prusalink', host: '192.0.2.6' }, 'PrusaLink \u00b7 192.0.2.6'],
    [{ name: 'Octo', model: null, kind: 'octoprint', host: 'octopi.local' }, 'OctoPrint \u00b7 octopi.local'],
    [{ name: 'X1C', model: '', kind: 'bambu_connect', host: '192.0.2.8' }, 'Bambu Connect \u00b7 192.0.2.8'],
  ];
  for (const [find, line] of cases) assert.equal(findLine(find), line);
});

test('account line, tray word and QR source', () => {
  assert.equal(accountLine({ account: { name: 'Ada' }, deviceName: 'Desk' }), 'As Ada, on Desk.');
  assert.equal(accountLine({ account: null, deviceName: 'Desk' }), 'To your account, on Desk.');
  assert.equal(trayWord('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15'), 'menu bar');
  assert.equal(trayWord('Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15'), 'tray');
  assert.equal(trayWord('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15'), 'tray');
  assert.equal(
    qrDataUrl(`<svg a='1'>é (x) ~*!_.-%#</svg>`),
    "data:image/svg+xml;utf8,%3Csvg%20a%3D'1'%3E%C3%A9%20(x)%20~*!_.-%25%23%3C%2Fsvg%3E",
  );
  assert.equal(qrDataUrl('a\uD800b'), 'data:image/svg+xml;utf8,a%EF%BF%BDb');
});
