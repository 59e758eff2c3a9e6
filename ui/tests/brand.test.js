// One brand mark: the desktop icon set (window, tray, notifications, the package's hicolor icon)
// is made from the page's own logo by scripts/make-icons; a changed logo needs the set made again.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { LOGO_URL } from '../src/logo.js';

const icons = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'desktop', 'icons');

test('the desktop icons are the page logo', () => {
  const logo = decodeURIComponent(LOGO_URL.slice(LOGO_URL.indexOf(',') + 1));
  assert.equal(readFileSync(join(icons, 'quillforge-vesk.svg'), 'utf8'), logo + '\n');

  for (const [file, size] of [['32x32.png', 32], ['128x128.png', 128], ['128x128@2x.png', 256]]) {
    const png = readFileSync(join(icons, file));
    assert.equal(png.toString('latin1', 12, 16), 'IHDR', file);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[25]], [size, size, 6], `${file}: RGBA of its size`);
  }

  const ico = readFileSync(join(icons, 'icon.ico'));
  const count = ico.readUInt16LE(4);
  const sizes = [];
  for (let i = 0; i < count; i++) sizes.push(ico[6 + i * 16] || 256);
  assert.deepEqual(sizes, [16, 24, 32, 48, 64, 256]);
});
