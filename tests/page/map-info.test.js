// Which folder of an archive is the map, what its info file says, and which of the files it
// names are missing, told from member lists and info documents made here.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { asciiLower, compareCodePoints, findMap, lookup, memberPath, missingFiles, parseInfo } from '../../pusher/static/map-info.js';

const members = (...names) => names.map((name, id) => ({ name, id }));
const ids = (map) => Object.fromEntries([...map.files].map(([key, entry]) => [key, entry.id]));

test('names are compared as the service compares them', () => {
  // Only A to Z are folded: the service leaves other letters as they are.
  assert.equal(asciiLower('INFO.DAT Ärger İ'), 'info.dat Ärger İ');
  const sorted = ['b', '\u{1F600}', 'B', '\uFF01', 'a'].sort(compareCodePoints);
  assert.deepEqual(sorted, ['B', 'a', 'b', '\uFF01', '\u{1F600}']);
  assert.equal(compareCodePoints('ab', 'ab'), 0);
  assert.ok(compareCodePoints('ab', 'abc') < 0 && compareCodePoints('abc', 'ab') > 0, 'a prefix sorts first');
  assert.deepEqual(memberPath('/a//./b/../c/'), ['a', 'b', 'c']);
  assert.deepEqual(memberPath('../..'), []);
});

test('the map folder holds the info file; files are found without regard to case or dot steps', () => {
  const cases = [
    { name: 'root layout', entries: members('Info.dat', 'song.ogg', 'Other/Info.dat'), folder: null, info: 0 },
    { name: 'first folder in code point order', entries: members('b/Info.dat', 'B/info.DAT', 'a/Info.dat'), folder: 'B', info: 1 },
    { name: 'a later member replaces one of the same landed path', entries: members('Info.dat', './Info.dat'), folder: null, info: 1 },
    { name: '".." steps are dropped, not followed', entries: members('x/../Info.dat'), folder: 'x', info: 0 },
    { name: 'a folder entry alone makes no map', entries: members('Map/'), map: null },
    { name: 'two folders deep is too deep', entries: members('a/b/Info.dat'), map: null },
    { name: 'no members', entries: [], map: null },
  ];
  for (const c of cases) {
    const map = findMap(c.entries);
    if (c.map === null) {
      assert.equal(map, null, c.name);
      continue;
    }
    assert.equal(map.folder, c.folder, c.name);
    assert.equal(map.info.id, c.info, c.name);
  }

  const map = findMap(members('Map/Info.dat', 'Map/Song.OGG', 'Map/song.ogg', 'Map/sub/Cover.png', 'Elsewhere/x.dat'));
  // Of two names that differ only in case, the first is the one the headset keeps.
  assert.deepEqual(ids(map), { 'info.dat': 0, 'song.ogg': 1, 'sub/cover.png': 3 });
  assert.equal(lookup(map, 'SONG.ogg').id, 1);
  assert.equal(lookup(map, './sub//COVER.PNG').id, 3);
  assert.equal(lookup(map, 'x.dat'), null, 'nothing outside the map folder');
});

test('an info file of version 2 or 4 gives the song, whatever odd values it holds', () => {
  assert.deepEqual(
    parseInfo({
      _songName: `  ${'T'.repeat(400)}  `,
      _songSubName: 7,
      _songAuthorName: { not: 'text' },
      _levelAuthorName: '',
      _beatsPerMinute: '140.5',
      _songFilename: 'song.ogg',
      _coverImageFilename: null,
      _difficultyBeatmapSets: [
        null,
        {
          _beatmapCharacteristicName: '',
          _difficultyBeatmaps: [
            { _difficulty: 'ExpertPlus', _beatmapFilename: 'EP.dat' },
            { _difficulty: 'Custom', _beatmapFilename: 'C.dat' },
            { _difficulty: 'Easy', _beatmapFilename: 'E.dat' },
            { _difficulty: 'Easy', _beatmapFilename: 'E.dat' },
            { _difficulty: '', _beatmapFilename: 'none.dat' },
            'not an object',
          ],
        },
        { _beatmapCharacteristicName: 'Lawless', _difficultyBeatmaps: 'not a list' },
      ],
    }),
    {
      title: 'T'.repeat(300),
      subTitle: '7',
      artist: '',
      mappers: [],
      bpm: 140.5,
      cover: '',
      audioFiles: ['song.ogg'],
      beatmapFiles: ['EP.dat', 'C.dat', 'E.dat', 'none.dat'],
      // Known difficulties in the game's order, others after them; an unnamed set is Standard.
      difficulties: [{ characteristic: 'Standard', difficulties: ['Easy', 'ExpertPlus', 'Custom'] }],
    },
  );

  const v4 = parseInfo({
    version: '4.0.0',
    song: { title: 'Four' },
    audio: { songFilename: 'song.ogg', audioDataFilename: 'song.ogg', bpm: -1 },
    difficultyBeatmaps: [
      { characteristic: 'OneSaber', difficulty: 'Hard', beatmapAuthors: { mappers: ['Ann', ' Bo '] }, beatmapDataFilename: 'H.dat', lightshowDataFilename: 'L.dat' },
      { characteristic: 'Standard', difficulty: 'Expert', beatmapAuthors: { mappers: 'Ann' }, beatmapDataFilename: 'X.dat', lightshowDataFilename: 'L.dat' },
      { characteristic: 'OneSaber', difficulty: 'Easy', beatmapAuthors: { mappers: ['Ann'] }, beatmapDataFilename: 'E.dat' },
    ],
  });
  const { difficulties, ...rest } = v4;
  assert.deepEqual(
    rest,
    {
      title: 'Four',
      subTitle: '',
      artist: '',
      mappers: ['Ann', 'Bo'],
      bpm: null,
      cover: '',
      audioFiles: ['song.ogg'],
      beatmapFiles: ['H.dat', 'L.dat', 'X.dat', 'E.dat'],
    },
  );
  // Sets keep the order in which the info file first names them.
  assert.deepEqual(difficulties, [
    { characteristic: 'OneSaber', difficulties: ['Easy', 'Hard'] },
    { characteristic: 'Standard', difficulties: ['Expert'] },
  ]);

  assert.equal(parseInfo({ song: 'not an object', audio: null }).title, '', 'a v4 document without a song object');
  for (const doc of [null, undefined, 'text', 3, ['_songName']]) assert.equal(parseInfo(doc), null, JSON.stringify(doc));
  for (const bpm of [0, -3, 'fast', Infinity, NaN]) assert.equal(parseInfo({ _beatsPerMinute: bpm }).bpm, null, String(bpm));
});

test('missing files are listed by kind, audio then cover then difficulties', () => {
  const map = findMap(members('Info.dat', 'Song.ogg', 'Hard.dat'));
  const song = parseInfo({
    _songFilename: 'song.OGG',
    _coverImageFilename: 'cover.png',
    _difficultyBeatmapSets: [
      { _difficultyBeatmaps: [{ _difficulty: 'Hard', _beatmapFilename: './hard.dat' }, { _difficulty: 'Expert', _beatmapFilename: 'Expert.dat' }] },
    ],
  });
  assert.deepEqual(missingFiles(map, song), [
    { kind: 'cover', file: 'cover.png' },
    { kind: 'difficulty', file: 'Expert.dat' },
  ]);
  assert.deepEqual(missingFiles(map, parseInfo({})), [], 'an info file that names nothing misses nothing');
});
