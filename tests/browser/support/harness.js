// Runs the real service (dara-test-server) with a fake adb whose headset a test can change
// at any time, and a Chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, readFile, rename, rm, symlink, unlink, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { after, before } from 'node:test';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const testsDir = path.resolve(here, '..', '..');
const staticDir = path.resolve(testsDir, '..', 'pusher', 'static');
const switchAdb = path.resolve(here, '..', 'fake-adb-switch');
const sharedFake = path.join(testsDir, 'fakes', 'fake-adb');

export const CUSTOM_LEVELS = 'sdcard/ModData/com.beatgames.beatsaber/Mods/SongCore/CustomLevels';
// Status requests, with or without the ?serial= of the chosen device (for page.route).
export const STATUS_URL = /\/api\/quest\/status(\?|$)/;
export const artifactsDir = process.env.DARA_ARTIFACTS ?? path.resolve(here, '..', 'artifacts');

export const SERIAL = '1WMHH000000000';
// The standard output of "adb devices" for [serial, state] lines.
export const deviceListing = (...lines) => `List of devices attached\n${lines.map(([serial, state]) => `${serial}\t${state}\n`).join('')}\n`;
const listing = (state) => deviceListing(...(state ? [[SERIAL, state]] : []));

// Settings of the fake for each state the status endpoint reports.
export const HEADSETS = {
  ok: { devices: listing('device') },
  none: { devices: listing('') },
  unauthorized: { devices: listing('unauthorized') },
  offline: { devices: listing('offline') },
  no_mods: { devices: listing('device'), bare: true },
  // What the real tool lists on Linux when this user may not open the USB device.
  no_permission: { devices: listing('no permissions (missing udev rules? user is in the plugdev group); see [the adb documentation]') },
};

const shellQuote = (text) => `'${String(text).replaceAll("'", `'\\''`)}'`;

// settings: { devices, bare, model, models: { SERIAL: MODEL }, pushFail, pushStderr, pushDelay }
function stateFile(settings, roots) {
  const vars = {
    FAKE_ADB_ROOT: settings.bare ? roots.bare : roots.headset,
    FAKE_ADB_DEVICES: settings.devices ?? HEADSETS.ok.devices,
    FAKE_ADB_MODEL: settings.model ?? 'Quest 3',
    FAKE_ADB_MODELS: Object.entries(settings.models ?? {}).map(([serial, model]) => `${serial}\t${model}`).join('\n'),
    FAKE_ADB_PUSH_FAIL: settings.pushFail ? '1' : '',
    FAKE_ADB_PUSH_STDERR: settings.pushStderr ?? '',
    FAKE_ADB_LOG: roots.log,
    DARA_FAKE_PUSH_DELAY: settings.pushDelay ?? '',
  };
  const lines = Object.entries(vars).map(([name, value]) =>
    Buffer.isBuffer(value)
      ? Buffer.concat([Buffer.from(`export ${name}='`), value, Buffer.from("'\n")])
      : Buffer.from(`export ${name}=${shellQuote(value)}\n`),
  );
  if (!settings.pushFail) lines.push(Buffer.from('unset FAKE_ADB_PUSH_FAIL\n'));
  return Buffer.concat(lines);
}

function readPort(child) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve(Number(line)));
    child.once('exit', (code) => reject(new Error(`dara-test-server ended early (${code})`)));
    child.once('error', reject);
  });
}

// Starts the service on a free port. `headset` is one of HEADSETS or a settings object.
export async function startService(headset = HEADSETS.ok) {
  const server = process.env.DARA_TEST_SERVER;
  if (!server) throw new Error('DARA_TEST_SERVER is not set (run the tests through tests/browser/run)');
  const base = await mkdtemp(path.join(tmpdir(), 'dara-browser-'));
  const roots = { headset: path.join(base, 'headset'), bare: path.join(base, 'bare-headset'), log: path.join(base, 'adb.log') };
  const customLevels = path.join(roots.headset, CUSTOM_LEVELS);
  const state = path.join(base, 'headset-state.sh');
  const adb = path.join(base, 'bin', 'adb');
  await mkdir(customLevels, { recursive: true });
  await mkdir(roots.bare);
  await mkdir(path.join(base, 'bin'));
  await mkdir(path.join(base, 'empty-path'));
  await symlink(staticDir, path.join(base, 'static'));
  await symlink(switchAdb, adb);

  const setHeadset = async (settings) => {
    await writeFile(`${state}.new`, stateFile(settings, roots));
    await rename(`${state}.new`, state);
  };
  await setHeadset(headset);

  const child = spawn(server, ['0', base], {
    env: {
      PATH: path.join(base, 'empty-path'),
      HOME: base,
      TMPDIR: process.env.TMPDIR ?? tmpdir(),
      DARA_FAKE_STATE: state,
      DARA_FAKE_ADB: sharedFake,
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let port;
  try {
    port = await readPort(child);
  } catch (e) {
    child.kill();
    await rm(base, { recursive: true, force: true });
    throw e;
  }
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.stdout.resume();

  return {
    url: `http://127.0.0.1:${port}/`,
    customLevels,
    setHeadset,
    // The adb command lines the service has run, each as its list of arguments.
    async adbCalls() {
      const text = await readFile(roots.log, 'utf8').catch(() => '');
      return text.split('\n').filter(Boolean).map((line) => line.split('\t'));
    },
    // No adb in BASE/bin and none on the service's search path.
    removeAdb: () => unlink(adb),
    restoreAdb: () => symlink(switchAdb, adb),
    async stop() {
      child.kill('SIGTERM');
      await exited;
      await rm(base, { recursive: true, force: true });
    },
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.DARA_CHROMIUM || 'chromium',
    args: [
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// One service (starting with `headset`) and one browser for the tests of a file; their
// fields are set, and `setUp(env)` has run, once the file's tests run.
export function useServiceAndBrowser(headset = HEADSETS.ok, setUp = async () => {}) {
  const env = {};
  before(async () => {
    env.service = await startService(headset);
    env.browser = await launchBrowser();
    await setUp(env);
  });
  after(async () => {
    await env.browser?.close();
    await env.service?.stop();
  });
  return env;
}

// A page at `width` px that fails the test on any script error of the page.
export async function openPage(browser, url, { width = 520, height = 860 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  page.pageErrors = errors;
  await page.goto(url);
  return page;
}

// Drops files on `selector` the way a drag from the file manager does.
export async function dropFiles(page, files, selector = 'body') {
  const encoded = files.map(({ name, buffer, type }) => ({
    name,
    type: type ?? 'application/zip',
    data: Buffer.from(buffer).toString('base64'),
  }));
  await page.evaluate(
    ({ list, target }) => {
      const transfer = new DataTransfer();
      for (const f of list) {
        const bytes = Uint8Array.from(atob(f.data), (c) => c.charCodeAt(0));
        transfer.items.add(new File([bytes], f.name, { type: f.type }));
      }
      const el = document.querySelector(target);
      for (const type of ['dragenter', 'dragover', 'drop']) {
        el.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }
    },
    { list: encoded, target: selector },
  );
}

// A fresh page once the headset card says the (fake) headset is ready.
export async function openReadyPage({ service, browser }, options) {
  await service.setHeadset(HEADSETS.ok);
  const page = await openPage(browser, service.url, options);
  await page.getByText('Ready: Quest 3').waitFor();
  return page;
}

// The push requests the page sends from now on.
export function recordPushes(page) {
  const pushes = [];
  page.on('request', (req) => req.url().endsWith('/api/dara') && pushes.push(req));
  return pushes;
}

export const rowByFile = (page, fileName) => page.locator('.row', { has: page.locator('.file-name', { hasText: fileName }) });

export async function screenshot(page, name) {
  await mkdir(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, name);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
