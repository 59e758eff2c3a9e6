// The page's screens. Everything shown follows from the latest snapshot the program sent; the only
// state of the page's own is the welcome screen's busy flag and warning and the pairing clock.
// Texts go in as text nodes only: nothing from a snapshot is ever parsed as markup.

import { h } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen, unlisten } from './bridge.js';
import { LOGO_URL } from './logo.js';
import {
  SITE,
  START_FAILED,
  accountLine,
  asList,
  asText,
  connectionNote,
  findLine,
  hasBambuSlicer,
  minuteWord,
  minutesLeft,
  needsBambuCallout,
  needsText,
  printerLine,
  qrDataUrl,
  screenFor,
  trayWord,
  welcomeNote,
} from './text.js';

const TRAY = trayWord(navigator.userAgent);
const CLOCK_REFRESH_MS = 15000;

// Commands whose answer the page doesn't use: their failures are not shown anywhere.
function fire(cmd, args = {}) {
  invoke(cmd, args).catch(() => {});
}

function isSnapshot(value) {
  return value != null && typeof value === 'object' && !Array.isArray(value);
}

export function Root() {
  const [snapshot, setSnapshot] = useState(null);

  // Layout effects run as soon as the tree is drawn, not after a paint: the window starts hidden
  // and a hidden web view may not paint at all.
  useLayoutEffect(() => {
    let alive = true;
    const take = (value) => {
      if (alive && isSnapshot(value)) setSnapshot(value);
    };
    invoke('get_state', {}).then(take, () => {});
    const subscription = listen('vesk://state', take);
    subscription.catch(() => {});
    return () => {
      alive = false;
      subscription.then(
        (handle) => unlisten(handle),
        () => {},
      );
    };
  }, []);

  if (snapshot == null) return null;
  const screen = screenFor(snapshot);
  return h(
    'main',
    null,
    h(Header, null),
    screen === 'linked'
      ? h(LinkedScreen, { key: 'linked', snapshot })
      : screen === 'pairing'
        ? h(PairingScreen, { key: 'pairing', snapshot })
        : h(WelcomeScreen, { key: 'welcome', snapshot }),
  );
}

function Header() {
  return h(
    'header',
    null,
    h('img', { src: LOGO_URL, alt: '', width: 44, height: 44 }),
    h('span', null, 'Quillforge Vesk'),
  );
}

function Actions({ children }) {
  return h('div', { class: 'actions' }, children);
}

function WelcomeScreen({ snapshot }) {
  const [busy, setBusy] = useState(false);
  const [warning, setWarning] = useState(null);
  const shown = useRef(true);
  useLayoutEffect(
    () => () => {
      shown.current = false;
    },
    [],
  );

  const link = async () => {
    setBusy(true);
    setWarning(null);
    try {
      await invoke('start_pairing', {});
    } catch {
      // The program's error text is never shown; the page has its own words for it.
      if (shown.current) setWarning(START_FAILED);
    }
    if (shown.current) setBusy(false);
  };

  const note = welcomeNote(snapshot);
  return h(
    'section',
    { class: 'screen' },
    h('h1', null, 'Print straight from Quillforge'),
    h(
      'p',
      null,
      `Link this computer to your Quillforge account. Then Print on ${SITE}, or on your phone, sends ` +
        'the model to your printer: Bambu Lab through Bambu Connect, Klipper, Prusa and OctoPrint ' +
        'printers straight away.',
    ),
    h('p', { class: 'quiet' }, `You manage printers and prints on ${SITE}. This app just sits in your ${TRAY}.`),
    note !== '' ? h('p', { class: 'note' }, note) : null,
    warning != null ? h('p', { class: 'note warn' }, warning) : null,
    h(
      Actions,
      null,
      h(
        'button',
        { class: 'primary', disabled: busy, onClick: link },
        busy ? `Opening ${SITE}\u2026` : 'Link to Quillforge',
      ),
    ),
  );
}

function PairingScreen({ snapshot }) {
  const [clock, setClock] = useState(() => Date.now() / 1000);
  useLayoutEffect(() => {
    const timer = setInterval(() => setClock(Date.now() / 1000), CLOCK_REFRESH_MS);
    return () => clearInterval(timer);
  }, []);

  const pairing = snapshot.pairing;
  const svg = asText(pairing.qrSvg);
  const minutes = minutesLeft(pairing.expiresAtUnix, clock);
  return h(
    'section',
    { class: 'screen' },
    h('h1', null, 'Approve it in your browser'),
    h('p', null, `We opened ${SITE}. Check that it shows this code, then press `, h('b', null, 'Link'), '.'),
    h('div', { class: 'code', 'aria-label': 'Pairing code' }, asText(pairing.code)),
    h(
      'div',
      { class: 'scan' },
      svg !== '' ? h('img', { src: qrDataUrl(svg), alt: 'QR code for the approval page' }) : null,
      h(
        'div',
        null,
        svg !== '' ? h('p', null, 'Or scan it with your phone.') : null,
        h(
          'p',
          { class: 'quiet' },
          `For ${asText(snapshot.deviceName)}. The code works for ${minutes} more ${minuteWord(minutes)}.`,
        ),
      ),
    ),
    h(
      Actions,
      null,
      h('button', { class: 'secondary', onClick: () => fire('open', { page: 'verification' }) }, 'Open the page again'),
      h('button', { class: 'text', onClick: () => fire('cancel_pairing') }, 'Cancel'),
    ),
  );
}

function entryKey(value, index) {
  return typeof value === 'string' ? value : `#${index}`;
}

function LinkedScreen({ snapshot }) {
  const printers = asList(snapshot.printers).filter((p) => p != null && typeof p === 'object');
  const discovered = asList(snapshot.discovered).filter((d) => d != null && typeof d === 'object');
  const note = connectionNote(snapshot.connection);

  return h(
    'section',
    { class: 'screen' },
    h('h1', null, 'Linked'),
    h('p', { class: 'quiet' }, accountLine(snapshot)),
    note != null ? h('p', { class: 'note' }, note) : null,
    needsBambuCallout(snapshot)
      ? h(BambuCallout, { forThisOs: snapshot.bambuConnectForThisOs === true, slicerFound: hasBambuSlicer(snapshot) })
      : null,
    printers.length > 0 ? h('h2', null, 'Your printers') : null,
    printers.length > 0
      ? h(
          'ul',
          { class: 'list' },
          printers.map((printer, i) =>
            h(
              'li',
              { key: entryKey(printer.id, i) },
              h('span', { class: `dot ${asText(printer.state)}`, 'aria-hidden': 'true' }),
              h('div', null, h('b', null, asText(printer.name)), h('small', null, printerLine(printer))),
            ),
          ),
        )
      : null,
    h('h2', null, 'On your network'),
    h(NetworkList, { snapshot, printers, discovered }),
    h(
      Actions,
      null,
      discovered.length > 0
        ? [
            h(
              'button',
              { key: 'add', class: 'primary', onClick: () => fire('open', { page: 'printers' }) },
              `Add them on ${SITE}`,
            ),
            h('button', { key: 'done', class: 'secondary', onClick: () => fire('done') }, 'Done'),
          ]
        : h('button', { key: 'done', class: 'primary', onClick: () => fire('done') }, 'Done'),
    ),
    h('p', { class: 'quiet small' }, `Vesk stays in your ${TRAY}. Closing this window doesn't stop it.`),
  );
}

function BambuCallout({ forThisOs, slicerFound }) {
  if (!forThisOs) {
    // The advice to open prints in a slicer stands only when one of them is installed here.
    const why = 'Bambu Lab printers print through Bambu Connect, which is made for Windows and macOS only.';
    return h(
      'div',
      { class: 'callout' },
      h(
        'p',
        null,
        slicerFound ? `${why} Here, open your prints in Bambu Studio or OrcaSlicer and print from there.` : why,
      ),
    );
  }
  return h(
    'div',
    { class: 'callout' },
    h('p', null, 'Bambu Lab printers print through Bambu Connect. Install it on this computer first.'),
    h('button', { class: 'secondary', onClick: () => fire('open', { page: 'bambu_connect' }) }, 'Get Bambu Connect'),
  );
}

function NetworkList({ snapshot, printers, discovered }) {
  if (snapshot.scanning === true || snapshot.scannedOnce !== true) {
    return h(
      'p',
      { class: 'scanning' },
      h('span', { class: 'spinner', 'aria-hidden': 'true' }),
      ' Looking for printers\u2026',
    );
  }
  if (discovered.length === 0) {
    return h(
      'div',
      { class: 'empty' },
      h(
        'p',
        null,
        printers.length > 0
          ? 'No other printers found.'
          : "No printers found yet. Check that they're on and on the same network as this computer.",
      ),
      h('button', { class: 'text', onClick: () => fire('scan') }, 'Look again'),
    );
  }
  return h(
    'ul',
    { class: 'list' },
    discovered.map((find, i) => {
      const needs = needsText(find.needs);
      return h(
        'li',
        { key: entryKey(find.key, i) },
        h('span', { class: 'dot found', 'aria-hidden': 'true' }),
        h(
          'div',
          null,
          h('b', null, asText(find.name)),
          h('small', null, findLine(find)),
          needs != null ? h('small', { class: 'needs' }, needs) : null,
        ),
      );
    }),
  );
}
