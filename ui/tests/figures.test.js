// Figures in the page: lining everywhere (Alegreya Sans draws old-style ones by default, so
// "Printer 1" read "Printer ı"), tabular in the pairing code, the printer lines and the minutes
// left. Checked in the font files the build embeds and in how the browser draws them.

import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { brotliDecompressSync, inflateSync } from 'node:zlib';
import { DIST, browserPerFile, openPage, printer, snapshot, until } from './harness.js';

const env = browserPerFile();

// ---- The OpenType features of a WOFF or WOFF2 file's GSUB table.

const WOFF2_TAGS =
  'cmap head hhea hmtx maxp name OS/2 post cvt  fpgm glyf loca prep CFF  VORG EBDT EBLC gasp hdmx kern LTSH PCLT VDMX ' +
  'vhea vmtx BASE GDEF GPOS GSUB EBSC JSTF MATH CBDT CBLC COLR CPAL SVG  sbix acnt avar bdat bloc bsln cvar fdsc feat ' +
  'fmtx fvar gvar hsty just lcar mort morx opbd prop trak Zapf Silf Glat Gloc Feat Sill';

function woff2Tags() {
  const tags = [];
  for (let i = 0; i < WOFF2_TAGS.length; i += 5) tags.push(WOFF2_TAGS.slice(i, i + 4));
  return tags;
}

function tableOf(file, wanted) {
  const data = readFileSync(file);
  const signature = data.toString('latin1', 0, 4);
  if (signature === 'wOFF') {
    const count = data.readUInt16BE(12);
    for (let i = 0; i < count; i++) {
      const at = 44 + i * 20;
      if (data.toString('latin1', at, at + 4) !== wanted) continue;
      const offset = data.readUInt32BE(at + 4);
      const compressed = data.readUInt32BE(at + 8);
      const length = data.readUInt32BE(at + 12);
      const bytes = data.subarray(offset, offset + compressed);
      return compressed < length ? inflateSync(bytes) : bytes;
    }
    return null;
  }
  assert.equal(signature, 'wOF2', file);
  const count = data.readUInt16BE(12);
  const compressedSize = data.readUInt32BE(20);
  const known = woff2Tags();
  let at = 48;
  const base128 = () => {
    let value = 0;
    for (;;) {
      const byte = data[at++];
      value = value * 128 + (byte & 0x7f);
      if ((byte & 0x80) === 0) return value;
    }
  };
  const tables = [];
  for (let i = 0; i < count; i++) {
    const flags = data[at++];
    let tag = known[flags & 0x3f];
    if ((flags & 0x3f) === 0x3f) {
      tag = data.toString('latin1', at, at + 4);
      at += 4;
    }
    const version = flags >> 6;
    let length = base128();
    // glyf and loca are transformed unless their version is 3; other tables when it isn't 0.
    const transformed = tag === 'glyf' || tag === 'loca' ? version !== 3 : version !== 0;
    if (transformed) length = base128();
    tables.push({ tag, length });
  }
  const stream = brotliDecompressSync(data.subarray(at, at + compressedSize));
  let offset = 0;
  for (const t of tables) {
    if (t.tag === wanted) return stream.subarray(offset, offset + t.length);
    offset += t.length;
  }
  return null;
}

function gsubFeatures(file) {
  const gsub = tableOf(file, 'GSUB');
  if (!gsub) return [];
  const list = gsub.readUInt16BE(6);
  const count = gsub.readUInt16BE(list);
  const tags = new Set();
  for (let i = 0; i < count; i++) tags.add(gsub.toString('latin1', list + 2 + i * 6, list + 6 + i * 6));
  return [...tags].sort();
}

test('the embedded Latin faces, which hold the digits, keep lining and tabular figures', () => {
  const assets = join(DIST, 'assets');
  const latin = readdirSync(assets).filter((f) => /^alegreya-sans-latin-\d+-normal-[\w-]{8}\.woff2?$/.test(f));
  assert.equal(latin.length, 8, 'four weights in two formats');
  for (const file of latin) {
    const features = gsubFeatures(join(assets, file));
    for (const feature of ['lnum', 'tnum']) assert.ok(features.includes(feature), `${file}: ${features.join(' ')}`);
  }
});

test('the page draws lining figures, tabular where numbers count', async () => {
  const CLOCK = 1_800_000_000_000;
  const screens = {
    pairing: snapshot({
      link: 'pairing',
      pairing: {
        code: 'K7Q2MX',
        verificationUrl: 'https://quillforge.app/v',
        qrSvg: '',
        expiresAtUnix: CLOCK / 1000 + 540,
      },
    }),
    linked: snapshot({
      link: 'linked',
      account: { name: 'Ada' },
      connection: 'online',
      scannedOnce: true,
      printers: [printer({ id: 'a', name: 'Printer 1', state: 'printing', progress: 0.456, timeLeftSeconds: 5400 })],
    }),
  };
  for (const [name, state] of Object.entries(screens)) {
    const ui = await openPage(env.browser, env.server, { clock: CLOCK, replies: { get_state: { result: state } } });
    try {
      await until(ui.page, () => document.querySelector('main h1') !== null);
      await ui.page.evaluate(() => document.fonts.ready);
      const shown = await ui.page.evaluate(() => {
        // The width of a run of digits drawn in the style of `element`, with `numeric` over it.
        const width = (element, text, numeric) => {
          const probe = document.createElement('span');
          probe.textContent = text;
          if (numeric) probe.style.fontVariantNumeric = numeric;
          element.append(probe);
          const w = probe.getBoundingClientRect().width;
          probe.remove();
          return w;
        };
        const style = (selector) => getComputedStyle(document.querySelector(selector)).fontVariantNumeric;
        const body = document.querySelector('main h1');
        const counted = document.querySelector('.code') ?? document.querySelector('.list small');
        return {
          root: getComputedStyle(document.documentElement).fontVariantNumeric,
          counted: getComputedStyle(counted).fontVariantNumeric,
          minutes: document.querySelector('.scan .quiet') ? style('.scan .quiet') : null,
          // Lining "1" is wider than the old-style one the face draws by default.
          liningOnes: width(body, '1111111111'),
          oldStyleOnes: width(body, '1111111111', 'normal'),
          proportionalZeros: width(body, '0000000000'),
          tabularOnes: width(counted, '1111111111'),
          tabularZeros: width(counted, '0000000000'),
        };
      });
      assert.equal(shown.root, 'lining-nums', name);
      assert.equal(shown.counted, 'lining-nums tabular-nums', name);
      if (name === 'pairing') assert.equal(shown.minutes, 'lining-nums tabular-nums');
      assert.ok(shown.liningOnes > shown.oldStyleOnes + 0.5, `${name}: ${JSON.stringify(shown)}`);
      assert.ok(shown.proportionalZeros > shown.liningOnes + 5, `${name}: ${JSON.stringify(shown)}`);
      assert.ok(Math.abs(shown.tabularOnes - shown.tabularZeros) < 0.5, `${name}: ${JSON.stringify(shown)}`);
    } finally {
      await ui.close();
    }
  }
});
