// Installing archives through the page, against the real service and a fake headset.
import assert from 'node:assert/strict';
import { access, readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { HEADSETS, dropFiles, openPage, openReadyPage, recordPushes, rowByFile, screenshot, useServiceAndBrowser } from './support/harness.js';
import { makeZip, mapMembers } from './support/zip-writer.js';

const env = useServiceAndBrowser(HEADSETS.ok);

// Every state each row passes through, in order, and the most rows busy at one time.
async function watchRows(page) {
  await page.evaluate(() => {
    window.rowLog = { states: {}, texts: [], maxBusy: 0 };
    const record = () => {
      const rows = [...document.querySelectorAll('.row')];
      const busy = rows.filter((r) => ['uploading', 'copying'].includes(r.dataset.state)).length;
      window.rowLog.maxBusy = Math.max(window.rowLog.maxBusy, busy);
      for (const row of rows) {
        const name = row.querySelector('.file-name').textContent;
        const seen = (window.rowLog.states[name] ??= []);
        if (seen.at(-1) !== row.dataset.state) seen.push(row.dataset.state);
        window.rowLog.texts.push(row.querySelector('.status-text').textContent);
      }
    };
    new MutationObserver(record).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  return () => page.evaluate(() => window.rowLog);
}

test('two dropped archives are previewed, installed one after the other and land on the headset', async () => {
  await env.service.setHeadset({ ...HEADSETS.ok, pushDelay: '0.6' });
  const page = await openPage(env.browser, env.service.url);
  await page.getByText('Ready: Quest 3').waitFor();
  const log = await watchRows(page);

  await dropFiles(page, [
    { name: 'Root Layout Song.zip', buffer: makeZip(mapMembers('', { _songName: 'Neon Skyline', _songSubName: 'Radio Edit' })) },
    { name: 'folder-layout.zip', buffer: makeZip([{ name: 'readme.txt', data: 'hi' }, ...mapMembers('Deep Blue', { _songName: 'Deep Blue Sea' })]) },
  ]);

  const first = rowByFile(page, 'Root Layout Song.zip');
  const second = rowByFile(page, 'folder-layout.zip');
  await first.locator('.song-title', { hasText: 'Neon Skyline' }).waitFor();
  assert.equal(await first.locator('.song-sub').textContent(), 'Radio Edit');
  assert.match(await first.locator('.song-meta').textContent(), /^Test Artist · mapped by Test Mapper · 128\sBPM$/);
  assert.deepEqual(await first.locator('.diff').allTextContents(), ['Hard', 'Expert']);
  await first.locator('.cover-image:visible').waitFor();
  assert.ok(await first.locator('.cover-image').evaluate((img) => img.complete && img.naturalWidth === 64));

  await first.locator('.status-text', { hasText: 'Installed as “Root Layout Song”' }).waitFor({ timeout: 15000 });
  await second.locator('.status-text', { hasText: 'Installed as “Deep Blue”' }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#summary').textContent(), '2 installed, 0 failed');

  const { states, texts, maxBusy } = await log();
  assert.equal(maxBusy, 1, 'one archive at a time');
  // The first row starts uploading as soon as it is added.
  assert.deepEqual(states['Root Layout Song.zip'], ['uploading', 'copying', 'installed']);
  assert.deepEqual(states['folder-layout.zip'], ['waiting', 'uploading', 'copying', 'installed']);
  assert.ok(texts.includes('Copying to the headset…'));
  assert.ok(texts.some((t) => /^Uploading \d+%$/.test(t)));

  const landed = async (name) => (await readdir(path.join(env.service.customLevels, name))).sort();
  assert.deepEqual(await landed('Root Layout Song'), ['Expert.dat', 'Hard.dat', 'Info.dat', 'cover.png', 'song.ogg']);
  assert.deepEqual(await landed('Deep Blue'), ['Expert.dat', 'Hard.dat', 'Info.dat', 'cover.png', 'song.ogg']);
  const info = JSON.parse(await readFile(path.join(env.service.customLevels, 'Deep Blue', 'Info.dat'), 'utf8'));
  assert.equal(info._songName, 'Deep Blue Sea');

  await screenshot(page, 'installed-520.png');
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test('upload progress is shown in per cent while a slow upload runs', async () => {
  const page = await openReadyPage(env);
  const log = await watchRows(page);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false,
    latency: 0,
    downloadThroughput: -1,
    uploadThroughput: 1024 * 1024,
  });
  const members = mapMembers('');
  members.push({ name: 'padding.bin', data: Buffer.alloc(3 * 1024 * 1024, 7) });
  await page.setInputFiles('#file-input', { name: 'slow.zip', mimeType: 'application/zip', buffer: makeZip(members) });
  await rowByFile(page, 'slow.zip').locator('.status-text', { hasText: 'Installed as “slow”' }).waitFor({ timeout: 30000 });
  const percents = (await log()).texts
    .map((t) => /^Uploading (\d+)%$/.exec(t)?.[1])
    .filter(Boolean)
    .map(Number);
  assert.ok(percents.some((p) => p > 0 && p < 100), `intermediate progress seen: ${percents}`);
  assert.deepEqual([...percents].sort((a, b) => a - b), percents, 'progress never goes back');
  await page.context().close();
});

test('rows wait while the headset is not ready and start once it is', async () => {
  await env.service.setHeadset(HEADSETS.none);
  const page = await openPage(env.browser, env.service.url);
  await page.getByText('No headset connected').waitFor();
  const pushes = recordPushes(page);

  await dropFiles(page, [{ name: 'patient.zip', buffer: makeZip(mapMembers('', { _songName: 'Patient' })) }]);
  const row = rowByFile(page, 'patient.zip');
  await row.locator('.status-text', { hasText: 'Waiting for the headset' }).waitFor();
  assert.match(await page.locator('#summary').textContent(), /1 to go \(waiting for the headset\)/);
  await page.waitForTimeout(2500);
  assert.equal(pushes.length, 0, 'nothing is sent while the headset is not ready');

  await env.service.setHeadset(HEADSETS.ok);
  await row.locator('.status-text', { hasText: 'Installed as “patient”' }).waitFor({ timeout: 10000 });
  assert.equal(pushes.length, 1);
  await page.context().close();
});

test('a failed copy can be retried, and the summary counts both outcomes', async () => {
  await env.service.setHeadset({ ...HEADSETS.ok, pushFail: true });
  const page = await openPage(env.browser, env.service.url);
  await page.getByText('Ready: Quest 3').waitFor();
  await dropFiles(page, [
    { name: 'full-headset.zip', buffer: makeZip(mapMembers('', { _songName: 'Full' })) },
    { name: 'not-really.zip', buffer: Buffer.from('PK but not a zip at all') },
  ]);
  const failed = rowByFile(page, 'full-headset.zip');
  await failed.locator('.status-text', { hasText: 'The headset is out of storage space.' }).waitFor({ timeout: 10000 });
  assert.match(await failed.locator('.details-text').textContent(), /No space left on device/);
  await rowByFile(page, 'not-really.zip').locator('.status-text', { hasText: 'not a readable zip archive' }).waitFor({ timeout: 10000 });
  assert.equal(await page.locator('#summary').textContent(), '0 installed, 2 failed');

  await env.service.setHeadset(HEADSETS.ok);
  await failed.getByRole('button', { name: 'Retry full-headset.zip' }).click();
  await failed.locator('.status-text', { hasText: 'Installed as “full-headset”' }).waitFor({ timeout: 10000 });
  assert.equal(await page.locator('#summary').textContent(), '1 installed, 1 failed');
  await page.getByRole('button', { name: 'Clear finished' }).click();
  assert.equal(await page.locator('.row').count(), 0);
  assert.ok(await page.locator('#queue').isHidden());
  await page.context().close();
});

test('an upload can be cancelled while it runs, leaves nothing on the headset and can be retried', async () => {
  const page = await openReadyPage(env);
  const cdp = await page.context().newCDPSession(page);
  const throttle = (bytesPerSecond) =>
    cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond });
  await throttle(256 * 1024);
  const members = mapMembers('');
  members.push({ name: 'padding.bin', data: Buffer.alloc(4 * 1024 * 1024, 7) });
  await page.setInputFiles('#file-input', { name: 'cancel-me.zip', mimeType: 'application/zip', buffer: makeZip(members) });
  const row = rowByFile(page, 'cancel-me.zip');
  await row.locator('.status-text', { hasText: /^Uploading [1-9]\d?%$/ }).waitFor({ timeout: 10000 });
  assert.ok(await row.locator('.remove').isHidden(), 'a running upload is not removed, only cancelled');
  await row.getByRole('button', { name: 'Cancel cancel-me.zip' }).click();

  await row.locator('.status-text', { hasText: 'Cancelled. Nothing was installed.' }).waitFor();
  assert.equal(await row.getAttribute('data-state'), 'cancelled');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Retry cancel-me.zip');
  assert.equal(await page.locator('#summary').textContent(), '0 installed, 0 failed, 1 cancelled');
  await page.waitForTimeout(500);
  await assert.rejects(access(path.join(env.service.customLevels, 'cancel-me')), 'nothing landed');
  assert.ok(!(await env.service.adbCalls()).some((args) => args.includes('push') && args.some((a) => a.includes('cancel-me'))), 'never copied');
  await screenshot(page, 'install-cancelled.png');

  await throttle(-1);
  await page.keyboard.press('Enter');
  await row.locator('.status-text', { hasText: 'Installed as “cancel-me”' }).waitFor({ timeout: 15000 });
  await page.context().close();
});

test('Retry all failed sends again what a retry can mend; a map with files missing is marked apart; the game hint follows an install', async () => {
  await env.service.setHeadset({ ...HEADSETS.ok, pushFail: true });
  const page = await openPage(env.browser, env.service.url);
  await page.getByText('Ready: Quest 3').waitFor();
  const hint = page.locator('#game-hint');
  const noSong = mapMembers('', { _songName: 'No Song' }).filter((m) => m.name !== 'song.ogg');
  await dropFiles(page, [
    { name: 'full-1.zip', buffer: makeZip(mapMembers('')) },
    { name: 'no-song.zip', buffer: makeZip(noSong) },
    { name: 'damaged.zip', buffer: Buffer.from('not a zip') },
  ]);
  await page.locator('#summary', { hasText: /^0 installed, 3 failed$/ }).waitFor({ timeout: 15000 });
  assert.ok(await hint.isHidden(), 'no hint before anything is installed');
  const retryAll = page.getByRole('button', { name: 'Retry all failed' });
  await env.service.setHeadset(HEADSETS.ok);
  await retryAll.click();

  await page.locator('#summary', { hasText: /^2 installed \(1 with files missing\), 1 failed$/ }).waitFor({ timeout: 15000 });
  assert.ok(await retryAll.isHidden(), 'what is left cannot be mended by a retry');
  assert.equal(await rowByFile(page, 'damaged.zip').getAttribute('data-state'), 'failed');
  const warned = rowByFile(page, 'no-song.zip');
  assert.equal(await warned.getAttribute('data-state'), 'installed-warn');
  assert.equal(await warned.locator('.status-text').textContent(), 'Installed as “no-song”, with files missing');
  assert.match(await warned.locator('.note').textContent(), /^Missing from the archive: song\.ogg \(audio\)/);
  const colour = (row) => row.locator('.status-text').evaluate((el) => getComputedStyle(el).color);
  assert.notEqual(await colour(warned), await colour(rowByFile(page, 'full-1.zip')), 'not the plain success colour');
  assert.equal(
    await hint.textContent(),
    'To see new maps in Beat Saber, open the song list: SongCore loads new songs then. If they do not show up, restart Beat Saber.',
  );
  await screenshot(page, 'install-warnings.png');
  await page.context().close();
});
