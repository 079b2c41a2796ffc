// The headset card: every state the service reports, told in words, how it polls, and what it
// says once the app itself is gone.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HEADSETS, STATUS_URL, dropFiles, openPage, rowByFile, screenshot, startService, useServiceAndBrowser } from './support/harness.js';
import { makeZip, mapMembers } from './support/zip-writer.js';

const env = useServiceAndBrowser(HEADSETS.none);

const card = (page) => page.locator('#headset');

test('every headset state shows its sentence and what to do', async () => {
  const page = await openPage(env.browser, env.service.url);
  const cases = [
    { set: HEADSETS.none, title: 'No headset connected', detail: /USB cable that carries data/, tone: 'warn' },
    { set: HEADSETS.unauthorized, title: 'Allow USB debugging on the headset', detail: /choose Allow/, tone: 'warn' },
    { set: HEADSETS.offline, title: 'The headset is not responding', detail: /restart adb/, tone: 'warn' },
    {
      set: HEADSETS.no_permission,
      title: 'Not allowed to use the headset over USB',
      detail: /installed CubeLathe Dara from its package, its udev rule allows it: unplug the headset and plug it in again/,
      tone: 'warn',
      commands: ['SUBSYSTEM=="usb", ATTR{idVendor}=="2833", TAG+="uaccess"', 'sudo udevadm control --reload-rules'],
      shot: 'headset-no-permission.png',
    },
    { set: { ...HEADSETS.no_mods, model: 'Quest Pro' }, title: 'SongCore is not installed', detail: /Quest Pro is connected.*Install the SongCore mod/, tone: 'warn' },
    { set: { ...HEADSETS.ok, model: 'Quest 3S' }, title: 'Ready: Quest 3S', detail: /ready|installed right away/, tone: 'ok' },
    { set: { ...HEADSETS.ok, model: '' }, title: 'Headset ready', detail: /installed right away/, tone: 'ok' },
    // A model that is not UTF-8 makes the model query fail: the HTTP layer's plain 500.
    { set: { ...HEADSETS.ok, model: Buffer.from([0xff, 0xfe]) }, title: 'Could not reach the headset, retrying', detail: /keeps trying/, tone: 'busy' },
    { set: HEADSETS.ok, title: 'Ready: Quest 3', detail: /installed right away/, tone: 'ok' },
  ];
  for (const { set, title, detail, tone, commands = [], shot } of cases) {
    await env.service.setHeadset(set);
    await card(page).locator('.headset-title', { hasText: new RegExp(`^${title}$`) }).waitFor({ timeout: 8000 });
    assert.match(await card(page).locator('.headset-detail').textContent(), detail, title);
    assert.equal(await card(page).getAttribute('data-tone'), tone, title);
    assert.deepEqual(await card(page).locator('.command').allTextContents(), commands, `${title}: lines to copy`);
    if (shot) await screenshot(page, shot);
  }

  await env.service.removeAdb();
  try {
    await card(page).getByText('Android platform tools are missing').waitFor({ timeout: 8000 });
    assert.match(await card(page).locator('.headset-detail').textContent(), /Install the Android SDK platform tools/);
    await screenshot(page, 'headset-no-adb.png');
  } finally {
    await env.service.restoreAdb();
  }
  await card(page).getByText('Ready: Quest 3').waitFor({ timeout: 8000 });

  const live = card(page).locator('[aria-live]');
  assert.equal(await live.getAttribute('aria-live'), 'polite');
  assert.equal(await live.getAttribute('role'), 'status');
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test('polls one at a time, every two seconds, and not while the page is hidden', async () => {
  await env.service.setHeadset(HEADSETS.ok);
  const context = await env.browser.newContext();
  const page = await context.newPage();
  let inFlight = 0;
  let most = 0;
  const started = [];
  // Each answer takes longer than the poll interval: a second poll must still wait for it.
  await page.route(STATUS_URL, async (route) => {
    inFlight++;
    most = Math.max(most, inFlight);
    started.push(Date.now());
    await new Promise((resolve) => setTimeout(resolve, 2500));
    await route.continue();
    inFlight--;
  });
  await page.goto(env.service.url);
  await page.getByText('Ready: Quest 3').waitFor({ timeout: 8000 });
  await page.waitForTimeout(5500);
  assert.equal(most, 1, 'never two status requests at once');
  for (let i = 1; i < started.length; i++) {
    assert.ok(started[i] - started[i - 1] >= 4300, `pause between polls: ${started[i] - started[i - 1]} ms`);
  }

  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await page.waitForTimeout(3000);
  const whileHidden = started.length;
  await page.waitForTimeout(4500);
  assert.equal(started.length, whileHidden, 'no polls while hidden');

  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await page.waitForTimeout(500);
  assert.equal(started.length, whileHidden + 1, 'polls again at once when shown');
  await context.close();
});

test('once the app itself is gone the card says so, and maps wait instead of failing', async () => {
  const service = await startService(HEADSETS.ok);
  let page;
  try {
    page = await openPage(env.browser, service.url);
    await card(page).getByText('Ready: Quest 3').waitFor({ timeout: 8000 });
  } finally {
    await service.stop();
  }
  await card(page).getByText('CubeLathe Dara is not running').waitFor({ timeout: 8000 });
  assert.match(await card(page).locator('.headset-detail').textContent(), /Start CubeLathe Dara again; this page reconnects by itself/);
  assert.equal(await card(page).getAttribute('data-tone'), 'error');
  await dropFiles(page, [{ name: 'later.zip', buffer: makeZip(mapMembers('')) }]);
  await rowByFile(page, 'later.zip').locator('.status-text', { hasText: 'Waiting for the headset' }).waitFor();
  await screenshot(page, 'headset-service-gone.png');
  await page.context().close();
});
