// How a row tells each way an install can fail.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HEADSETS, dropFiles, openPage, openReadyPage, recordPushes, rowByFile, screenshot, useServiceAndBrowser } from './support/harness.js';
import { infoV2, makeZip, mapMembers } from './support/zip-writer.js';

const env = useServiceAndBrowser(HEADSETS.ok);

const statusOf = (page, fileName) => rowByFile(page, fileName).locator('.status-text');

test('the service refusals and a failed copy each get their sentence', async () => {
  await env.service.setHeadset({ ...HEADSETS.ok, pushFail: true });
  const page = await openPage(env.browser, env.service.url, { width: 480 });
  await page.getByText('Ready: Quest 3').waitFor();
  await dropFiles(page, [
    { name: 'garbage.zip', buffer: Buffer.from('%PDF-1.7 this is no archive') },
    { name: 'no-map.zip', buffer: makeZip([{ name: 'deep/er/Info.dat', data: infoV2() }, { name: 'notes.txt', data: 'x' }]) },
    { name: 'copy-fails.zip', buffer: makeZip(mapMembers('Copy Fails')) },
  ]);
  const failed = (fileName) => rowByFile(page, fileName).and(page.locator('[data-state="failed"]'));
  for (const name of ['garbage.zip', 'no-map.zip', 'copy-fails.zip']) await failed(name).waitFor({ timeout: 10000 });

  assert.equal(
    await statusOf(page, 'garbage.zip').textContent(),
    'This file is not a readable zip archive: it may be damaged or only half downloaded.',
  );
  assert.equal(
    await statusOf(page, 'no-map.zip').textContent(),
    'No map in this archive: there is no Info.dat at its top or in a top-level folder.',
  );
  const copy = rowByFile(page, 'copy-fails.zip');
  assert.equal(
    await statusOf(page, 'copy-fails.zip').textContent(),
    'The headset is out of storage space. Free some space on it (delete songs or apps you no longer need), then retry.',
  );
  assert.equal(await copy.locator('.failure-note').textContent(), 'Part of the map may already be on the headset; installing it again completes it.');
  // The tool's own text, without the service's temporary folder, waits behind "Details".
  const details = copy.locator('details');
  assert.ok(await details.locator('.details-text').isHidden());
  await details.getByText('Details').click();
  assert.match(await details.locator('.details-text').textContent(), /^adb: error: failed to copy 'Copy Fails' to '\/sdcard\/.*': remote No space left on device$/);
  assert.doesNotMatch(await details.locator('.details-text').textContent(), /dara-|\/tmp\//);
  assert.equal(await page.locator('#summary').textContent(), '0 installed, 3 failed');
  assert.match(await page.locator('#announcer').textContent(), /^copy-fails\.zip failed\. The headset is out of storage space\. .* Done: 0 installed, 3 failed\.$/);
  // Sending the same archive again cannot change the service's verdict on it.
  for (const [name, retry] of [['garbage.zip', false], ['no-map.zip', false], ['copy-fails.zip', true]]) {
    assert.equal(await rowByFile(page, name).getByRole('button', { name: `Retry ${name}` }).isVisible(), retry, name);
    assert.equal(await rowByFile(page, name).locator('details').isVisible(), retry, `${name}: details only for the tool's text`);
  }
  await screenshot(page, 'errors-480.png');
  await page.context().close();
});

test('files that are not .zip are refused at once and never sent', async () => {
  const page = await openReadyPage(env);
  const pushes = recordPushes(page);
  await dropFiles(page, [
    { name: 'song.mp3', buffer: Buffer.from('ID3') },
    { name: 'map.zip.txt', buffer: Buffer.from('x') },
    { name: 'UPPER.ZIP', buffer: makeZip(mapMembers('')) },
  ]);
  assert.equal(await page.locator('#refused').textContent(), 'Not added, not a .zip map archive: song.mp3, map.zip.txt');
  await statusOf(page, 'UPPER.ZIP').filter({ hasText: 'Installed as “UPPER”' }).waitFor({ timeout: 10000 });
  assert.equal(await page.locator('.row').count(), 1);
  assert.equal(pushes.length, 1);
  await page.context().close();
});

test('every answer of the push endpoint becomes its sentence', async () => {
  const page = await openReadyPage(env);
  // The status stays "ok" throughout, so answers that name a headset state are made up here.
  const answers = {
    'a-not-zip.zip': { status: 400, json: { error_code: 'not_zip' }, text: 'Refused: the file name does not end in .zip.' },
    'a-no-mods.zip': { status: 400, json: { error_code: 'no_mods' }, text: /no SongCore folder.*Install SongCore, then retry/ },
    'a-no-adb.zip': { status: 400, json: { error_code: 'no_adb' }, text: /adb is not installed/ },
    'a-none.zip': { status: 400, json: { error_code: 'none' }, text: /headset was not connected/ },
    'a-unauthorized.zip': { status: 400, json: { error_code: 'unauthorized' }, text: /not allowed USB debugging/ },
    'a-offline.zip': { status: 400, json: { error_code: 'offline' }, text: /stopped responding/ },
    'a-no-permission.zip': { status: 400, json: { error_code: 'no_permission' }, text: /may not open the headset’s USB connection/ },
    'a-several.zip': { status: 400, json: { error_code: 'several' }, text: /Several headsets are connected\. Choose one/ },
    'a-timeout.zip': { status: 500, json: { error_code: 'dara_failed', error: 'adb push timed out', reason: 'other', name: 'a-timeout' }, text: /^Copying to the headset failed\. Retry; if it keeps failing, unplug/ },
    'a-read-only.zip': { status: 500, json: { error_code: 'dara_failed', error: "adb: error: failed to copy 'x': remote Read-only file system", reason: 'permission', name: 'x' }, text: /song folder is read-only/ },
    'a-too-big.zip': { status: 413, body: 'Payload Too Large', text: 'This file is larger than 300 MiB, more than the installer accepts.' },
    'a-crash.zip': { status: 500, body: '500 Internal Server Error', text: /unexpected error\. Retry; if it keeps failing, restart CubeLathe Dara\./ },
    'a-forbidden.zip': { status: 403, body: '', text: 'The installer refused this file (HTTP 403).' },
    'a-gone.zip': { abort: true, text: /^CubeLathe Dara is not running: it was closed or has stopped\. Start it again, then retry\.$/ },
  };
  await page.route('**/api/dara', async (route) => {
    const body = route.request().postDataBuffer().toString('latin1');
    const name = /filename="([^"]+)"/.exec(body)[1];
    const answer = answers[name];
    if (answer.abort) return route.abort('connectionreset');
    return answer.json
      ? route.fulfill({ status: answer.status, json: answer.json })
      : route.fulfill({ status: answer.status, body: answer.body, contentType: 'text/plain' });
  });
  await dropFiles(page, Object.keys(answers).map((name) => ({ name, buffer: makeZip(mapMembers('')) })));
  for (const [name, { text }] of Object.entries(answers)) {
    const status = statusOf(page, name);
    await rowByFile(page, name).and(page.locator('[data-state="failed"]')).waitFor({ timeout: 10000 });
    if (typeof text === 'string') assert.equal(await status.textContent(), text, name);
    else assert.match(await status.textContent(), text, name);
  }
  await page.context().close();
});

test('an archive over the body limit fails at once without being uploaded', async () => {
  const page = await openReadyPage(env);
  const pushes = recordPushes(page);
  await page.evaluate(() => {
    const chunk = new Uint8Array(1024 * 1024);
    const transfer = new DataTransfer();
    transfer.items.add(new File(Array(301).fill(chunk), 'huge.zip'));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  });
  await statusOf(page, 'huge.zip').filter({ hasText: 'larger than 300 MiB' }).waitFor();
  // The file's size and the limit in one unit.
  assert.equal(await rowByFile(page, 'huge.zip').locator('.file-size').textContent(), '301 MiB');
  assert.ok(await rowByFile(page, 'huge.zip').locator('.retry').isHidden(), 'too large stays too large');
  await page.waitForTimeout(500);
  assert.equal(pushes.length, 0);
  await page.context().close();
});

test('a copy cut off by the headset going away holds the rest until it is back, then offers the retry', async () => {
  // The real tool's message when the cable comes out during a copy.
  const cutOff = { ...HEADSETS.ok, pushFail: true, pushStderr: 'adb: error: failed to read copy response\n', pushDelay: '1.5' };
  await env.service.setHeadset(cutOff);
  const page = await openPage(env.browser, env.service.url);
  await page.getByText('Ready: Quest 3').waitFor();
  const pushes = recordPushes(page);
  await dropFiles(page, ['cut.zip', 'later.zip', 'last.zip'].map((name) => ({ name, buffer: makeZip(mapMembers('')) })));
  const cut = rowByFile(page, 'cut.zip');
  await cut.locator('.status-text', { hasText: 'Copying to the headset…' }).waitFor();
  await env.service.setHeadset(HEADSETS.none);

  await cut.locator('.status-text', { hasText: /^The headset went away during the copy\. Reconnect the USB cable; this map can be retried once the headset is ready again\.$/ }).waitFor({ timeout: 10000 });
  assert.equal(await cut.locator('.failure-note').textContent(), 'Part of the map may already be on the headset; installing it again completes it.');
  assert.ok(await cut.locator('.retry').isHidden(), 'no retry while the headset is away');
  await page.getByText('No headset connected').waitFor({ timeout: 8000 });
  for (const name of ['later.zip', 'last.zip']) {
    assert.equal(await statusOf(page, name).textContent(), 'Waiting for the headset', name);
  }
  await page.waitForTimeout(2500);
  assert.equal(pushes.length, 1, 'nothing is sent to a headset that has just gone away');
  await screenshot(page, 'errors-disconnected.png');

  await env.service.setHeadset(HEADSETS.ok);
  for (const name of ['later.zip', 'last.zip']) {
    await statusOf(page, name).filter({ hasText: 'Installed as' }).waitFor({ timeout: 10000 });
  }
  assert.equal(await statusOf(page, 'cut.zip').textContent(), 'The headset went away during the copy and is ready again: retry to complete this map.');
  await cut.getByRole('button', { name: 'Retry cut.zip' }).click();
  await statusOf(page, 'cut.zip').filter({ hasText: 'Installed as “cut”' }).waitFor({ timeout: 10000 });
  assert.equal(pushes.length, 4);
  await page.context().close();
});
