// The page in a narrow window: nothing spills sideways, long names are cut with the full name
// on hover, text contrast passes WCAG AA, everything works from the keyboard, and outside
// text never becomes markup.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HEADSETS, deviceListing, dropFiles, openPage, openReadyPage, rowByFile, screenshot, useServiceAndBrowser } from './support/harness.js';
import { infoV2, makeZip, mapMembers } from './support/zip-writer.js';

const env = useServiceAndBrowser(HEADSETS.ok);

const LONG_TITLE = 'An Extraordinarily Long Song Title That Keeps Going Well Past The Edge Of Any Row';
const LONG_FILE = `${'very-long-file-name-'.repeat(6)}end.zip`;

// Rows in every state the list can show, in the current headset state.
async function fillList(page) {
  await dropFiles(page, [
    { name: 'short.zip', buffer: makeZip(mapMembers('', { _songName: 'Short', _songSubName: '' })) },
    {
      name: LONG_FILE,
      buffer: makeZip(
        mapMembers('Folder', {
          _songName: LONG_TITLE,
          _songSubName: 'featuring Someone With A Very Long Name (Extended Club Remix)',
          _songAuthorName: 'Artist'.repeat(12),
          _difficultyBeatmapSets: [
            { _beatmapCharacteristicName: 'Standard', _difficultyBeatmaps: ['Easy', 'Normal', 'Hard', 'Expert', 'ExpertPlus'].map((d) => ({ _difficulty: d, _beatmapFilename: `${d}.dat` })) },
            { _beatmapCharacteristicName: '360Degree', _difficultyBeatmaps: [{ _difficulty: 'Expert', _beatmapFilename: 'Expert.dat' }] },
          ],
        }),
      ),
    },
    { name: 'broken.zip', buffer: Buffer.from('broken') },
  ]);
}

// Two ready Quests that no rule tells apart: the card offers the choice.
const SEVERAL = {
  devices: deviceListing(['2G0YC1ZF8B0001', 'device'], ['1WMHH000000000', 'device']),
  models: { '2G0YC1ZF8B0001': 'Quest Pro', '1WMHH000000000': 'Quest 3' },
};

// Shown whether or not the page had already chosen one of them.
const choiceOf = (page) => page.getByRole('group', { name: 'Install maps on' });

async function checkNoOverflow(page, width) {
  const overflow = await page.evaluate(() => {
    const root = document.documentElement;
    const wide = [...document.querySelectorAll('body *')]
      .filter((el) => el.getClientRects().length && el.getBoundingClientRect().right > root.clientWidth + 0.5)
      .map((el) => el.className || el.tagName);
    return { scroll: root.scrollWidth - root.clientWidth, wide };
  });
  assert.deepEqual(overflow, { scroll: 0, wide: [] }, `nothing wider than ${width} px`);
}

async function checkLayout(page, width) {
  await checkNoOverflow(page, width);

  const title = rowByFile(page, LONG_FILE).locator('.song-title');
  assert.ok(await title.evaluate((el) => el.scrollWidth > el.clientWidth), 'the long title is cut');
  assert.equal(await title.evaluate((el) => getComputedStyle(el).textOverflow), 'ellipsis');
  assert.match(await rowByFile(page, LONG_FILE).locator('.song').getAttribute('title'), new RegExp(`^${LONG_TITLE} — featuring`));
  const fileName = rowByFile(page, LONG_FILE).locator('.file-name');
  assert.ok(await fileName.evaluate((el) => el.scrollWidth > el.clientWidth), 'the long file name is cut');
  assert.equal(await fileName.getAttribute('title'), LONG_FILE);
}

// Ratio of text colour to the backdrop it is drawn on, for every piece of visible text.
function contrastFailures(page) {
  return page.evaluate(() => {
    const parse = (c) => (c.match(/[\d.]+/g) || []).map(Number);
    const luminance = ([r, g, b]) => {
      const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const over = (top, bottom) => {
      const a = top[3] ?? 1;
      return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a));
    };
    const backdrop = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const bg = parse(getComputedStyle(e).backgroundColor);
        if (bg.length && (bg[3] ?? 1) > 0) layers.push(bg);
        if ((bg[3] ?? 1) === 1 && bg.length) break;
      }
      return layers.reduceRight((under, layer) => over(layer, under), [11, 13, 20]);
    };
    const failures = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (!node.textContent.trim() || !el.checkVisibility() || el.closest('.visually-hidden, .drop-overlay')) continue;
      const style = getComputedStyle(el);
      const bg = backdrop(el);
      const fg = over(parse(style.color), bg);
      const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
      const ratio = (hi + 0.05) / (lo + 0.05);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      if (ratio < (large ? 3 : 4.5)) failures.push(`${node.textContent.trim().slice(0, 40)}: ${ratio.toFixed(2)}`);
    }
    return failures;
  });
}

for (const width of [480, 560]) {
  test(`holds together in a ${width} px window`, async () => {
    // A slow copy keeps the first row busy for the screenshot.
    await env.service.setHeadset({ ...HEADSETS.ok, pushDelay: '2' });
    const page = await openPage(env.browser, env.service.url, { width, height: 900 });
    await page.getByText('Ready: Quest 3').waitFor();
    await fillList(page);
    await rowByFile(page, 'short.zip').locator('.status-text', { hasText: 'Copying to the headset' }).waitFor();
    await rowByFile(page, LONG_FILE).locator('.song-title', { hasText: LONG_TITLE }).waitFor();
    await dropFiles(page, [{ name: 'a-file-with-a-rather-long-name-that-is-no-archive.txt', buffer: Buffer.from('x') }]);
    await checkLayout(page, width);
    await screenshot(page, `page-${width}.png`);
    // The long map names difficulty files it lacks.
    await page.locator('#summary', { hasText: /^2 installed \(1 with files missing\), 1 failed$/ }).waitFor({ timeout: 15000 });
    assert.deepEqual(page.pageErrors, []);
    await page.context().close();
  });
}

test('text contrast passes WCAG AA in every state of card and rows', async () => {
  const page = await openReadyPage(env, { width: 520 });
  await fillList(page);
  await dropFiles(page, [{ name: 'notes.txt', buffer: Buffer.from('x') }]);
  await rowByFile(page, 'broken.zip').locator('.status-text', { hasText: 'not a readable' }).waitFor({ timeout: 10000 });
  await rowByFile(page, LONG_FILE).locator('.status-text', { hasText: 'Installed' }).waitFor({ timeout: 10000 });
  assert.deepEqual(await contrastFailures(page), [], 'ready, rows installed and failed');

  for (const [state, title] of [['no_mods', 'SongCore is not installed'], ['none', 'No headset connected']]) {
    await env.service.setHeadset(HEADSETS[state]);
    await page.getByText(title).waitFor({ timeout: 8000 });
    assert.deepEqual(await contrastFailures(page), [], state);
  }
  await dropFiles(page, [{ name: 'waits.zip', buffer: makeZip(mapMembers('')) }]);
  await rowByFile(page, 'waits.zip').locator('.status-text', { hasText: 'Waiting for the headset' }).waitFor();
  assert.deepEqual(await contrastFailures(page), [], 'a waiting row');

  for (const [set, shown] of [[HEADSETS.no_permission, page.getByText('Not allowed to use the headset over USB')], [SEVERAL, choiceOf(page)]]) {
    await env.service.setHeadset(set);
    await shown.waitFor({ timeout: 8000 });
    assert.deepEqual(await contrastFailures(page), [], await shown.textContent());
  }
  // A failed copy with its details open, the note on what it left, and a map with files missing.
  await env.service.setHeadset({ ...HEADSETS.ok, pushFail: true });
  await page.getByText('Ready: Quest 3').waitFor({ timeout: 8000 });
  await dropFiles(page, [{ name: 'full.zip', buffer: makeZip(mapMembers('')) }]);
  const full = rowByFile(page, 'full.zip');
  await full.locator('.status-text', { hasText: 'out of storage space' }).waitFor({ timeout: 10000 });
  await full.getByText('Details').click();
  await full.locator('.details-text').waitFor();
  assert.equal(await rowByFile(page, LONG_FILE).getAttribute('data-state'), 'installed-warn');
  assert.deepEqual(await contrastFailures(page), [], 'copy failure details, installed with warnings');
  await page.context().close();
});

test('the card\'s instructions and the device choice fit a 360 px window', async () => {
  const page = await openPage(env.browser, env.service.url, { width: 360, height: 800 });
  for (const [set, shown, shot] of [
    [HEADSETS.no_permission, page.getByText('Not allowed to use the headset over USB'), 'card-no-permission-360.png'],
    [SEVERAL, choiceOf(page), 'card-several-360.png'],
  ]) {
    await env.service.setHeadset(set);
    await shown.waitFor({ timeout: 8000 });
    await checkNoOverflow(page, 360);
    await screenshot(page, shot);
  }
  await page.context().close();
});

test('works from the keyboard with a visible focus', async () => {
  await env.service.setHeadset(HEADSETS.ok);
  const page = await openPage(env.browser, env.service.url);
  // Listening early gives playwright time to take over the file dialog before it opens.
  const chooser = page.waitForEvent('filechooser');
  await page.getByText('Ready: Quest 3').waitFor();
  await page.keyboard.press('Tab');
  const focused = () => page.evaluate(() => document.activeElement.textContent.trim() || document.activeElement.getAttribute('aria-label'));
  assert.equal(await focused(), 'Choose .zip files…');
  const ring = await page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return `${s.outlineStyle} ${s.outlineWidth}`;
  });
  assert.equal(ring, 'solid 3px');

  await page.keyboard.press('Enter');
  const picker = await chooser;
  assert.ok(picker.isMultiple());
  await picker.setFiles([
    { name: 'keyboard.zip', mimeType: 'application/zip', buffer: makeZip(mapMembers('')) },
    { name: 'bad.zip', mimeType: 'application/zip', buffer: Buffer.from('nope') },
  ]);
  await rowByFile(page, 'bad.zip').locator('.status-text', { hasText: 'not a readable' }).waitFor({ timeout: 10000 });
  await rowByFile(page, 'keyboard.zip').locator('.status-text', { hasText: 'Installed' }).waitFor({ timeout: 10000 });

  // Forward through the list: clear, remove (keyboard.zip), remove (bad.zip, which a retry
  // cannot mend).
  const reached = [];
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press('Tab');
    reached.push(await focused());
  }
  assert.deepEqual(reached, ['Clear finished', 'Remove keyboard.zip', 'Remove bad.zip']);
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('.row').count(), 1);
  assert.equal(await focused(), 'Remove keyboard.zip', 'focus moves to the row that is left');
  await page.context().close();
});

test('names and fields from the archive are shown as text, never as markup', async () => {
  await env.service.setHeadset(HEADSETS.none);
  const page = await openPage(env.browser, env.service.url);
  const markup = '<img src=x onerror="window.injected=1"><b>bold</b>';
  await dropFiles(page, [
    {
      name: `${markup}.zip`,
      buffer: makeZip([
        { name: 'Info.dat', data: infoV2({ _songName: markup, _songSubName: markup, _songAuthorName: markup, _levelAuthorName: markup, _songFilename: markup }) },
      ]),
    },
  ]);
  const row = page.locator('.row');
  await row.locator('.song-title', { hasText: markup }).waitFor();
  assert.equal(await row.locator('b').count(), 0);
  assert.equal(await row.locator('img').count(), 1, 'only the cover element');
  assert.match(await row.locator('.note').textContent(), /<img src=x/);
  assert.match(await page.locator('.file-name').textContent(), /^<img src=x/);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  await page.context().close();
});

test('a drag over the page shows where to drop, and leaving hides it', async () => {
  const page = await openPage(env.browser, env.service.url);
  const overlay = page.locator('.drop-overlay');
  assert.ok(await overlay.isHidden());
  await page.evaluate(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(['x'], 'x.zip'));
    document.querySelector('#headset').dispatchEvent(new DragEvent('dragenter', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  });
  assert.ok(await overlay.isVisible());
  // The overlay's file input now lies under the pointer: the element below being left must
  // not hide it (the drop would be lost), leaving the input, which covers the window, does.
  await page.evaluate(() => document.querySelector('#headset').dispatchEvent(new DragEvent('dragleave', { bubbles: true })));
  assert.ok(await overlay.isVisible());
  await page.evaluate(() => document.querySelector('#drop-catcher').dispatchEvent(new DragEvent('dragleave', { bubbles: true })));
  assert.ok(await overlay.isHidden());
  await page.context().close();
});
