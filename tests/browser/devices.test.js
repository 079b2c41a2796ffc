// Which device the page installs on when several are connected, and the card while adb is
// slow or does not answer at all.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HEADSETS, SERIAL, STATUS_URL, deviceListing, dropFiles, openPage, rowByFile, screenshot, useServiceAndBrowser } from './support/harness.js';
import { makeZip, mapMembers } from './support/zip-writer.js';

const env = useServiceAndBrowser(HEADSETS.ok);

const card = (page) => page.locator('#headset');

const QUEST_PRO = '2G0YC1ZF8B0001';
const twoQuests = (extra = []) => ({
  devices: deviceListing([QUEST_PRO, 'device'], [SERIAL, 'device'], ...extra),
  models: { [QUEST_PRO]: 'Quest Pro', [SERIAL]: 'Quest 3' },
});

test('with several headsets the card offers a choice, and the chosen one gets the status requests and the maps', async () => {
  await env.service.setHeadset(twoQuests([['R58N30ABCDE', 'unauthorized']]));
  const page = await openPage(env.browser, env.service.url);
  const asked = [];
  page.on('request', (req) => STATUS_URL.test(req.url()) && asked.push(new URL(req.url()).searchParams.get('serial')));
  // Passed on unchanged; a routed request keeps its multipart body for the test to read.
  const forms = [];
  await page.route('**/api/dara', (route) => {
    forms.push(route.request().postDataBuffer().toString('latin1'));
    return route.continue();
  });
  await card(page).getByText('Several headsets are connected').waitFor({ timeout: 8000 });
  const group = page.getByRole('group', { name: 'Install maps on' });
  // The ready ones only, each by model and serial; none is taken for granted.
  assert.deepEqual(await group.locator('label').allTextContents(), [`Quest Pro${QUEST_PRO}`, `Quest 3${SERIAL}`]);
  assert.equal(await group.getByRole('radio', { checked: true }).count(), 0);

  await dropFiles(page, [{ name: 'chosen.zip', buffer: makeZip(mapMembers('', { _songName: 'Chosen' })) }]);
  const row = rowByFile(page, 'chosen.zip');
  await row.locator('.status-text', { hasText: 'Waiting for the headset' }).waitFor();
  await screenshot(page, 'headset-several.png');

  // From the keyboard: into the group, then the arrow picks the next device.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.value), QUEST_PRO);
  await page.keyboard.press('ArrowDown');
  await card(page).getByText('Ready: Quest 3').waitFor({ timeout: 8000 });
  assert.equal(await page.evaluate(() => document.activeElement.value), SERIAL, 'the focus stays on the choice');
  assert.ok(await group.getByRole('radio', { name: `Quest 3 ${SERIAL}` }).isChecked());
  await row.locator('.status-text', { hasText: 'Installed as “chosen”' }).waitFor({ timeout: 10000 });

  assert.equal(forms.length, 1);
  const [form] = forms;
  assert.match(form, new RegExp(`name="serial"\\r\\n\\r\\n${SERIAL}\\r\\n`));
  assert.ok(form.indexOf('name="serial"') < form.indexOf('name="map"'), 'the serial comes before the archive');
  const copies = (await env.service.adbCalls()).filter((args) => args.includes('push'));
  assert.deepEqual(copies.map((args) => args.slice(0, 3)), [['-s', SERIAL, 'push']]);
  assert.equal(asked.at(-1), SERIAL);

  // The chosen one goes away: the service answers about the one left, and the page goes with it.
  await env.service.setHeadset({ ...twoQuests(), devices: deviceListing([QUEST_PRO, 'device']) });
  await card(page).getByText('Ready: Quest Pro').waitFor({ timeout: 8000 });
  assert.ok(await group.isHidden(), 'nothing to choose between');
  const since = asked.length;
  await page.waitForRequest((req) => STATUS_URL.test(req.url()) && asked.length > since);
  assert.equal(asked.at(-1), QUEST_PRO);
  assert.deepEqual(page.pageErrors, []);
  await page.context().close();
});

test('adb that does not answer is told apart from no headset, and a slow answer is waited for in words', async () => {
  await env.service.setHeadset(HEADSETS.ok);
  const page = await openPage(env.browser, env.service.url);
  await card(page).getByText('Ready: Quest 3').waitFor({ timeout: 8000 });
  // The service gives up on the listing after 20 s; here the answer comes after 4 s.
  await page.route(STATUS_URL, async (route) => {
    await new Promise((resolve) => setTimeout(resolve, 4000));
    await route.fulfill({ json: { state: 'none', devices: [], detail: 'adb_timeout' } }).catch(() => {});
  });
  await card(page).getByText('Still waiting for adb…').waitFor({ timeout: 8000 });
  assert.match(await card(page).locator('.headset-detail').textContent(), /up to 20 seconds/);
  await screenshot(page, 'headset-waiting-for-adb.png');
  await card(page).getByText('adb did not answer').waitFor({ timeout: 8000 });
  assert.match(await card(page).locator('.headset-detail').textContent(), /this page tries again by itself/);
  assert.deepEqual(await card(page).locator('.command').allTextContents(), ['adb kill-server']);
  assert.equal(await card(page).getByText('No headset connected').count(), 0);
  await screenshot(page, 'headset-adb-timeout.png');

  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await card(page).getByText('Ready: Quest 3').waitFor({ timeout: 12000 });
  assert.equal(await card(page).locator('.command').count(), 0);
  await page.context().close();
});
