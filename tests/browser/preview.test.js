// The preview read in the browser from the archive itself: the zip reader, the choice of the
// map folder (the service's rules) and both info file versions.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HEADSETS, openPage, useServiceAndBrowser } from './support/harness.js';
import { COVER_PNG, infoV2, makeZip, mapMembers } from './support/zip-writer.js';

let page;
// No headset: nothing dropped here is ever sent.
useServiceAndBrowser(HEADSETS.none, async ({ browser, service }) => {
  page = await openPage(browser, service.url);
});

// What the preview and the map finder make of `bytes`, run in the page.
function inspect(bytes) {
  return page.evaluate(async (data) => {
    const { previewArchive } = await import('/static/preview.js');
    const { readDirectory } = await import('/static/zip-reader.js');
    const { findMap } = await import('/static/map-info.js');
    const file = new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], 'x.zip');
    const preview = await previewArchive(file);
    let folder;
    try {
      const map = findMap(await readDirectory(file));
      folder = map ? map.folder : 'none';
    } catch {
      folder = 'unreadable';
    }
    const cover = preview.cover ? { type: preview.cover.type, size: preview.cover.size } : null;
    return { ...preview, cover, folder };
  }, Buffer.from(bytes).toString('base64'));
}

const titled = (folder, title) => mapMembers(folder, { _songName: title });

test('the map folder is found by the service rules', async () => {
  const cases = [
    { name: 'root layout', members: titled('', 'Root'), folder: null, title: 'Root' },
    {
      name: 'root layout wins over a folder with its own info file',
      members: [...titled('', 'Root'), ...titled('Inner', 'Inner')],
      folder: null,
      title: 'Root',
    },
    { name: 'INFO.DAT in capitals', members: [{ name: 'INFO.DAT', data: infoV2({ _songName: 'Caps' }) }], folder: null, title: 'Caps' },
    {
      name: 'upper-case folders sort first',
      members: [...titled('a', 'lower'), ...titled('B', 'upper')],
      folder: 'B',
      title: 'upper',
    },
    {
      name: 'code point order, not UTF-16 order',
      members: [...titled('\u{1F600}', 'emoji'), ...titled('\uFF01', 'fullwidth')],
      folder: '\uFF01',
      title: 'fullwidth',
    },
    {
      name: 'a folder without an info file is passed over',
      members: [{ name: 'A/readme.txt', data: 'x' }, { name: 'readme.txt', data: 'x' }, ...titled('B', 'B map')],
      folder: 'B',
      title: 'B map',
    },
    { name: '"../Info.dat" lands at the top', members: [{ name: '../Info.dat', data: infoV2({ _songName: 'Up' }) }], folder: null, title: 'Up' },
    { name: '"a/../Info.dat" lands in "a"', members: [{ name: 'a/../Info.dat', data: infoV2({ _songName: 'In a' }) }], folder: 'a', title: 'In a' },
    {
      name: 'code page 437 names without the UTF-8 flag',
      members: [{ name: 'S\u00fc\u00df/Info.dat', rawName: Buffer.from([0x53, 0x81, 0xe1, 0x2f, 0x49, 0x6e, 0x66, 0x6f, 0x2e, 0x64, 0x61, 0x74]), utf8: false, data: infoV2({ _songName: 'cp437' }) }],
      folder: 'S\u00fc\u00df',
      title: 'cp437',
    },
    { name: 'ZIP64 end records', members: titled('Big', 'Sixty-four'), zip64: true, folder: 'Big', title: 'Sixty-four' },
    { name: 'an archive comment', members: titled('', 'Commented'), comment: 'made by hand', folder: null, title: 'Commented' },
  ];
  for (const c of cases) {
    const result = await inspect(makeZip(c.members, { zip64: c.zip64, comment: c.comment }));
    assert.equal(result.folder, c.folder, c.name);
    assert.equal(result.song?.title, c.title, c.name);
  }
});

test('archives without a map, or not readable, give a reason and no song', async () => {
  const cases = [
    { name: 'info file two folders deep', bytes: makeZip([{ name: 'x/y/Info.dat', data: infoV2() }]), problem: /No Info\.dat/, folder: 'none' },
    { name: 'a folder named Info.dat', bytes: makeZip([{ name: 'Info.dat/' }, { name: 'Info.dat/a.txt', data: 'x' }]), problem: /No Info\.dat/, folder: 'none' },
    { name: 'no members', bytes: makeZip([]), problem: /No Info\.dat/, folder: 'none' },
    { name: 'not a zip', bytes: Buffer.from('this is a text file'), problem: /not a zip archive/, folder: 'unreadable' },
    { name: 'no bytes at all', bytes: Buffer.alloc(0), problem: /not a zip archive/, folder: 'unreadable' },
    { name: 'info file that is not JSON', bytes: makeZip([{ name: 'Info.dat', data: '{ nope', deflate: true }]), problem: /cannot be read/, folder: null },
    {
      name: 'damaged deflate data',
      bytes: (() => {
        const zip = makeZip([{ name: 'Info.dat', data: infoV2().repeat(3), deflate: true }]);
        zip.fill(0xff, 38, 60); // the data starts after the 30-byte header and "Info.dat"
        return zip;
      })(),
      problem: /damaged/,
      folder: null,
    },
    { name: 'cut short', bytes: makeZip(mapMembers('')).subarray(0, 300), problem: /not a zip archive/, folder: 'unreadable' },
  ];
  for (const c of cases) {
    const result = await inspect(c.bytes);
    assert.equal(result.song, undefined, c.name);
    assert.match(result.problem, c.problem, c.name);
    assert.equal(result.folder, c.folder, c.name);
  }
});

test('version 2 and version 4 info files are both read', async () => {
  const v2 = await inspect(
    makeZip([
      {
        name: 'Info.dat',
        // A byte order mark and a second characteristic.
        data: `\ufeff${infoV2({
          _beatsPerMinute: 174.5,
          _difficultyBeatmapSets: [
            { _beatmapCharacteristicName: 'Standard', _difficultyBeatmaps: [{ _difficulty: 'ExpertPlus', _beatmapFilename: 'EP.dat' }, { _difficulty: 'Easy', _beatmapFilename: 'E.dat' }] },
            { _beatmapCharacteristicName: 'OneSaber', _difficultyBeatmaps: [{ _difficulty: 'Expert', _beatmapFilename: 'OS.dat' }] },
          ],
        })}`,
      },
      { name: 'song.ogg', data: 'x' },
      { name: 'COVER.PNG', data: COVER_PNG },
      { name: 'EP.dat', data: '{}' },
      { name: 'E.dat', data: '{}' },
      { name: 'OS.dat', data: '{}' },
    ]),
  );
  assert.deepEqual(v2.song, {
    title: 'Test Song',
    subTitle: 'Extended Mix',
    artist: 'Test Artist',
    mappers: ['Test Mapper'],
    bpm: 174.5,
    cover: 'cover.png',
    audioFiles: ['song.ogg'],
    beatmapFiles: ['EP.dat', 'E.dat', 'OS.dat'],
    difficulties: [
      { characteristic: 'Standard', difficulties: ['Easy', 'ExpertPlus'] },
      { characteristic: 'OneSaber', difficulties: ['Expert'] },
    ],
  });
  assert.deepEqual(v2.missing, [], 'names are matched without regard to case');
  assert.deepEqual(v2.cover, { type: 'image/png', size: COVER_PNG.length });

  const v4info = {
    version: '4.0.0',
    song: { title: 'Four', subTitle: 'Sub Four', author: 'Band' },
    audio: { songFilename: 'song.egg', songDuration: 100, audioDataFilename: 'BPMInfo.dat', bpm: 90 },
    songPreviewFilename: 'song.egg',
    coverImageFilename: 'cover.jpg',
    environmentNames: ['WeaveEnvironment'],
    difficultyBeatmaps: [
      { characteristic: 'Standard', difficulty: 'Hard', beatmapAuthors: { mappers: ['Ann', 'Bo'], lighters: ['Cy'] }, beatmapDataFilename: 'Hard.dat', lightshowDataFilename: 'Lights.dat' },
      { characteristic: 'Standard', difficulty: 'Normal', beatmapAuthors: { mappers: ['Ann'] }, beatmapDataFilename: 'Normal.dat', lightshowDataFilename: 'Lights.dat' },
    ],
  };
  const v4 = await inspect(
    makeZip([
      { name: 'Four/Info.dat', data: JSON.stringify(v4info), deflate: true },
      { name: 'Four/Hard.dat', data: '{}' },
      { name: 'Four/Lights.dat', data: '{}' },
      { name: 'Four/cover.jpg', data: COVER_PNG },
    ]),
  );
  assert.equal(v4.folder, 'Four');
  assert.deepEqual(
    { title: v4.song.title, subTitle: v4.song.subTitle, artist: v4.song.artist, mappers: v4.song.mappers, bpm: v4.song.bpm },
    { title: 'Four', subTitle: 'Sub Four', artist: 'Band', mappers: ['Ann', 'Bo'], bpm: 90 },
  );
  assert.deepEqual(v4.song.difficulties, [{ characteristic: 'Standard', difficulties: ['Normal', 'Hard'] }]);
  assert.deepEqual(v4.missing, [
    { kind: 'audio', file: 'song.egg' },
    { kind: 'audio', file: 'BPMInfo.dat' },
    { kind: 'difficulty', file: 'Normal.dat' },
  ]);
  assert.equal(v4.cover.type, 'image/jpeg');
});

test('a dropped archive shows the missing files and keeps what it has', async () => {
  const members = mapMembers('', { _songName: 'Holes' }).filter((m) => !['song.ogg', 'cover.png'].includes(m.name));
  const bytes = makeZip(members);
  await page.evaluate((data) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], 'holes.zip'));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, bytes.toString('base64'));
  const row = page.locator('.row', { hasText: 'holes.zip' });
  await row.locator('.song-title', { hasText: 'Holes' }).waitFor();
  assert.equal(
    await row.locator('.note').textContent(),
    'Missing from the archive: song.ogg (audio), cover.png (cover). The map may not load in the game.',
  );
  assert.ok(await row.locator('.cover-image').isHidden(), 'no cover to show');
  assert.equal(await row.getAttribute('data-state'), 'waiting', 'a warning does not hold the file back');
});
