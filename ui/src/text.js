// The page's text rules: pure functions of a snapshot's values, so they can be checked without a
// browser and the screens stay plain markup.

// The service's public site, as users know it. Fixed: never taken from the configured service URL.
export const SITE = 'quillforge.app';

// The place the program lives on the desktop, in the words of the user's system.
export function trayWord(userAgent) {
  return String(userAgent ?? '').includes('Mac') ? 'menu bar' : 'tray';
}

export function asList(value) {
  return Array.isArray(value) ? value : [];
}

export function asText(value) {
  return typeof value === 'string' ? value : '';
}

// Which screen the root shows for a snapshot.
export function screenFor(snapshot) {
  if (snapshot.link === 'linked') return 'linked';
  if (snapshot.link === 'pairing' && snapshot.pairing != null && typeof snapshot.pairing === 'object') {
    return 'pairing';
  }
  return 'welcome';
}

// The welcome screen's state note; an empty text means no note.
export function welcomeNote(snapshot) {
  const error = snapshot.pairingError;
  if (error === 'expired') return 'The code ran out. Get a new one.';
  if (error === 'denied') return 'The link was turned down in the browser.';
  if (snapshot.unlinkedByServer === true) return `This computer was unlinked on ${SITE}.`;
  return asText(error);
}

export const START_FAILED = `Couldn't reach ${SITE}. Check your connection and try again.`;

// Whole minutes left on a pairing code, never below zero.
export function minutesLeft(expiresAtUnix, clockSeconds) {
  const expires = Number(expiresAtUnix);
  if (!Number.isFinite(expires) || !Number.isFinite(clockSeconds)) return 0;
  const minutes = Math.ceil((expires - clockSeconds) / 60);
  return minutes > 0 ? minutes : 0;
}

export function minuteWord(minutes) {
  return minutes === 1 ? 'minute' : 'minutes';
}

// The QR code's SVG as an image source. encodeURIComponent leaves exactly the letters, digits and
// - _ . ! ~ * ' ( ) alone and writes upper-case escapes of the UTF-8 bytes; a lone surrogate,
// which it refuses, becomes U+FFFD first.
export function qrDataUrl(svg) {
  const wellFormed = String(svg).replace(
    /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g,
    '\uFFFD',
  );
  return 'data:image/svg+xml;utf8,' + encodeURIComponent(wellFormed);
}

function roundHalfUp(x) {
  return Math.floor(x + 0.5);
}

export function percentText(progress) {
  return String(roundHalfUp(Number(progress) * 100));
}

// Time left of a print. Minutes are rounded, so 59.5 minutes and more carry into the next hour
// rather than showing "60 min".
export function timeText(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  let hours = Math.floor(s / 3600);
  let minutes = roundHalfUp((s % 3600) / 60);
  if (minutes === 60) {
    hours += 1;
    minutes = 0;
  }
  return hours !== 0 ? `${hours} h ${minutes} min` : `${minutes} min`;
}

export function printerLine(printer) {
  const message = typeof printer.message === 'string' ? printer.message : null;
  switch (printer.state) {
    case 'printing': {
      let line = 'Printing';
      if (printer.progress != null && Number.isFinite(Number(printer.progress))) {
        line += ` ${percentText(printer.progress)}%`;
      }
      if (printer.timeLeftSeconds != null && Number.isFinite(Number(printer.timeLeftSeconds))) {
        line += `, ${timeText(printer.timeLeftSeconds)} left`;
      }
      return line;
    }
    case 'paused':
      return message ?? 'Paused';
    case 'finished':
      return 'Finished';
    case 'error':
      return message ?? 'Needs attention';
    case 'offline':
      return "Can't reach it";
    case 'needs_approval':
      return message ?? 'Press Allow in OctoPrint';
    default:
      return printer.kind === 'bambu_connect' ? 'Prints through Bambu Connect' : 'Ready';
  }
}

const KIND_LABELS = {
  bambu_connect: 'Bambu Connect',
  moonraker: 'Klipper',
  prusalink: 'PrusaLink',
  octoprint: 'OctoPrint',
};

export function kindLabel(kind) {
  return Object.hasOwn(KIND_LABELS, kind) ? KIND_LABELS[kind] : asText(kind);
}

const NEEDS_TEXTS = {
  api_key: 'Needs its API key',
  password: "Needs the PrusaLink password from the printer's screen",
  approval: "You'll press Allow in OctoPrint",
};

// What a found printer needs before it can be added; null when nothing.
export function needsText(needs) {
  return Object.hasOwn(NEEDS_TEXTS, needs) ? NEEDS_TEXTS[needs] : null;
}

export function findLine(find) {
  const model = asText(find.model);
  const prefix = model !== '' && model !== asText(find.name) ? `${model} \u00b7 ` : '';
  return `${prefix}${kindLabel(find.kind)} \u00b7 ${asText(find.host)}`;
}

export function accountLine(snapshot) {
  const account = snapshot.account;
  const who = account != null && typeof account === 'object' ? `As ${asText(account.name)}` : 'To your account';
  return `${who}, on ${asText(snapshot.deviceName)}.`;
}

// The connection note; null while online.
export function connectionNote(connection) {
  if (connection === 'online') return null;
  if (connection === 'connecting') return `Connecting to ${SITE}\u2026`;
  return `Can't reach ${SITE}. Trying again.`;
}

// Whether this computer has a slicer that Bambu Lab owners can print from: the callout names
// Bambu Studio and OrcaSlicer only when one of them was found.
export function hasBambuSlicer(snapshot) {
  return asList(snapshot.slicers).some((s) => s === 'bambu_studio' || s === 'orcaslicer');
}

export function needsBambuCallout(snapshot) {
  if (snapshot.bambuConnect === true) return false;
  const isBambu = (entry) => entry != null && entry.kind === 'bambu_connect';
  return asList(snapshot.printers).some(isBambu) || asList(snapshot.discovered).some(isBambu);
}
