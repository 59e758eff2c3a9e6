// Runs the page's test files one after another, each in a process of its own with a time limit:
// the browser tests each start a Chromium, and Node.js 18's test runner has neither
// --test-concurrency nor --test-timeout. Works the same with newer Node.js.
//   node tests/run.js [file ...]     (all *.test.js files here when none is named)

import { spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const limitMs = Number(process.env.VESK_UI_TEST_FILE_TIMEOUT_MS ?? 300000);

const named = process.argv.slice(2);
const files = named.length
  ? named.map((file) => resolve(file))
  : readdirSync(here)
      .filter((name) => name.endsWith('.test.js'))
      .sort()
      .map((name) => join(here, name));

function runFile(file) {
  return new Promise((done) => {
    // A group of its own, so that a file past its limit is ended with the browser it started.
    const child = spawn(process.execPath, ['--test', file], { stdio: 'inherit', detached: true });
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // Already gone.
      }
    }, limitMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      if (timedOut) console.error(`${basename(file)}: still running after ${limitMs / 1000} s, ended`);
      done(code === 0 && !signal && !timedOut);
    });
  });
}

const failed = [];
for (const file of files) {
  if (!(await runFile(file))) failed.push(basename(file));
}
console.log(`page tests: ${files.length - failed.length} of ${files.length} files passed`);
if (failed.length) {
  console.error(`failed: ${failed.join(', ')}`);
  process.exitCode = 1;
}
