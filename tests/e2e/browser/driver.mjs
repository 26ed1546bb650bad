// Drives Debian's chromium for a test written in Python: one JSON request per
// line on stdin, {"id": n, "code": "<async function body>"}, run with `page`
// and `context` in scope; one JSON reply per line on stdout,
// {"id": n, "value": ...} or {"id": n, "error": "..."}.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const profile = mkdtempSync(join(tmpdir(), 'rezura-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
    '--disable-background-networking', '--disable-component-update',
    '--no-first-run', '--disable-sync',
  ],
  viewport: { width: 1280, height: 820 },
});
const page = context.pages()[0] ?? await context.newPage();
const consoleLines = [];
page.on('console', (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
page.on('pageerror', (error) => consoleLines.push(`pageerror: ${error.message}`));

const AsyncFunction = Object.getPrototypeOf(async () => {}).constructor;

async function shutdown() {
  await context.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
}

process.stdout.write(JSON.stringify({ ready: true, version: context.browser()?.version() ?? '' }) + '\n');

for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  const { id, code } = JSON.parse(line);
  let reply;
  try {
    const value = await new AsyncFunction('page', 'context', 'consoleLines', code)(page, context, consoleLines);
    reply = { id, value: value === undefined ? null : value };
  } catch (error) {
    reply = { id, error: String(error && error.stack || error) };
  }
  process.stdout.write(JSON.stringify(reply) + '\n');
}
await shutdown();
