// One brand mark: the desktop icon set (window, tray, notifications, the package's hicolor icon)
// is made from the page's own logo by scripts/make-icons; a changed logo needs the set made again.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { LOGO_URL } from '../src/logo.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const icons = join(root, 'desktop', 'icons');

test('the desktop icons are the page logo', () => {
  const logo = decodeURIComponent(LOGO_URL.slice(LOGO_URL.indexOf(',') + 1));
  assert.equal(readFileSync(join(icons, 'quillforge-vesk.svg'), 'utf8'), logo + '\n');

  for (const [file, size] of [
    ['32x32.png', 32],
    ['128x128.png', 128],
    ['128x128@2x.png', 256],
  ]) {
    const png = readFileSync(join(icons, file));
    assert.equal(png.toString('latin1', 12, 16), 'IHDR', file);
    assert.deepEqual(
      [png.readUInt32BE(16), png.readUInt32BE(20), png[25]],
      [size, size, 6],
      `${file}: RGBA of its size`,
    );
  }

  const ico = readFileSync(join(icons, 'icon.ico'));
  const count = ico.readUInt16LE(4);
  const sizes = [];
  for (let i = 0; i < count; i++) sizes.push(ico[6 + i * 16] || 256);
  assert.deepEqual(sizes, [16, 24, 32, 48, 64, 256]);
  // Windows reads the 256-pixel image as PNG; the small ones stay bitmaps for older readers.
  const at = (i) => ico.readUInt32LE(6 + i * 16 + 12);
  assert.equal(ico.toString('latin1', at(5) + 1, at(5) + 4), 'PNG');
  for (let i = 0; i < 5; i++) assert.equal(ico.readUInt32LE(at(i)), 40, `entry ${i}: a bitmap`);
});

test('scripts/make-icons makes again the very files the repository holds', () => {
  const out = mkdtempSync(join(tmpdir(), 'vesk-icons-'));
  try {
    execFileSync(join(root, 'scripts', 'make-icons'), [out], { stdio: 'pipe' });
    const made = readdirSync(out).sort();
    assert.deepEqual(made, ['128x128.png', '128x128@2x.png', '32x32.png', 'icon.ico', 'quillforge-vesk.svg']);
    for (const file of made) {
      assert.ok(readFileSync(join(out, file)).equals(readFileSync(join(icons, file))), `${file} differs`);
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
