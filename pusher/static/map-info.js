// What a map archive holds, told from its member list and its info file: which folder is the
// map (by the same rules the service uses to unpack it), what the song is, and which files
// the info file names that the archive lacks.

const INFO_NAME = 'info.dat';

// Lower-cases A to Z only, the way the service compares the info file's name.
export function asciiLower(text) {
  return text.replace(/[A-Z]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 32));
}

// Order of Unicode code points (not UTF-16 units, which sort astral characters too early).
export function compareCodePoints(a, b) {
  const x = a[Symbol.iterator]();
  const y = b[Symbol.iterator]();
  for (;;) {
    const p = x.next();
    const q = y.next();
    if (p.done || q.done) return p.done === q.done ? 0 : p.done ? -1 : 1;
    const d = p.value.codePointAt(0) - q.value.codePointAt(0);
    if (d !== 0) return d;
  }
}

// Path components as the service lands them: empty, "." and ".." steps dropped.
export function memberPath(name) {
  return name.split('/').filter((part) => part !== '' && part !== '.' && part !== '..');
}

// Files by their landed path (a later member replaces an earlier one) and the top folders.
function layoutOf(entries) {
  const files = new Map();
  const topFolders = new Set();
  for (const entry of entries) {
    const parts = memberPath(entry.name);
    if (parts.length === 0) continue;
    const isFolder = entry.name.endsWith('/');
    if (isFolder || parts.length > 1) topFolders.add(parts[0]);
    if (!isFolder) files.set(parts.join('/'), { entry, parts });
  }
  return { files, topFolders };
}

function infoFileIn(files, folder) {
  const depth = folder === null ? 1 : 2;
  for (const { entry, parts } of files.values()) {
    if (parts.length !== depth || (folder !== null && parts[0] !== folder)) continue;
    if (asciiLower(parts[depth - 1]) === INFO_NAME) return entry;
  }
  return null;
}

// { folder, info, files } where folder is null for the root layout; null when no layout
// holds an info file. `files` maps lower-cased paths inside the map folder to members.
export function findMap(entries) {
  const { files, topFolders } = layoutOf(entries);
  let folder = null;
  let info = infoFileIn(files, null);
  if (!info) {
    for (const name of [...topFolders].sort(compareCodePoints)) {
      info = infoFileIn(files, name);
      if (info) {
        folder = name;
        break;
      }
    }
  }
  if (!info) return null;
  // The headset's storage ignores case, so references are matched without it.
  const inMap = new Map();
  for (const { entry, parts } of files.values()) {
    if (folder !== null && parts[0] !== folder) continue;
    const key = asciiLower((folder === null ? parts : parts.slice(1)).join('/'));
    if (!inMap.has(key)) inMap.set(key, entry);
  }
  return { folder, info, files: inMap };
}

export function lookup(map, fileName) {
  return map.files.get(asciiLower(memberPath(fileName).join('/'))) ?? null;
}

const MAX_TEXT = 300;

function text(value) {
  if (typeof value === 'string') return value.trim().slice(0, MAX_TEXT);
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

function number(value) {
  const n = typeof value === 'string' ? Number(value) : value;
  return typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : null;
}

function list(value) {
  return Array.isArray(value) ? value.filter((item) => item && typeof item === 'object') : [];
}

const DIFFICULTY_ORDER = ['Easy', 'Normal', 'Hard', 'Expert', 'ExpertPlus'];
const DIFFICULTY_LABELS = { ExpertPlus: 'Expert+' };
const CHARACTERISTIC_LABELS = {
  OneSaber: 'One Saber',
  NoArrows: 'No Arrows',
  '360Degree': '360°',
  '90Degree': '90°',
};

export function difficultyLabel(name) {
  return DIFFICULTY_LABELS[name] ?? name;
}

export function characteristicLabel(name) {
  return CHARACTERISTIC_LABELS[name] ?? name;
}

function rank(name) {
  const i = DIFFICULTY_ORDER.indexOf(name);
  return i < 0 ? DIFFICULTY_ORDER.length : i;
}

// [{ characteristic, difficulties: [..] }] in the order the info file lists characteristics.
function groupDifficulties(pairs) {
  const groups = new Map();
  for (const { characteristic, difficulty } of pairs) {
    if (!difficulty) continue;
    const key = characteristic || 'Standard';
    if (!groups.has(key)) groups.set(key, []);
    const names = groups.get(key);
    if (!names.includes(difficulty)) names.push(difficulty);
  }
  return [...groups].map(([characteristic, names]) => ({
    characteristic,
    difficulties: names.sort((a, b) => rank(a) - rank(b)),
  }));
}

function unique(values) {
  return [...new Set(values.filter((v) => v !== ''))];
}

function fromV2(doc) {
  const pairs = [];
  const beatmapFiles = [];
  for (const set of list(doc._difficultyBeatmapSets)) {
    for (const beatmap of list(set._difficultyBeatmaps)) {
      pairs.push({ characteristic: text(set._beatmapCharacteristicName), difficulty: text(beatmap._difficulty) });
      beatmapFiles.push(text(beatmap._beatmapFilename));
    }
  }
  return {
    title: text(doc._songName),
    subTitle: text(doc._songSubName),
    artist: text(doc._songAuthorName),
    mappers: unique([text(doc._levelAuthorName)]),
    bpm: number(doc._beatsPerMinute),
    cover: text(doc._coverImageFilename),
    audioFiles: unique([text(doc._songFilename)]),
    beatmapFiles: unique(beatmapFiles),
    difficulties: groupDifficulties(pairs),
  };
}

function fromV4(doc) {
  const song = doc.song && typeof doc.song === 'object' ? doc.song : {};
  const audio = doc.audio && typeof doc.audio === 'object' ? doc.audio : {};
  const pairs = [];
  const beatmapFiles = [];
  const mappers = [];
  for (const beatmap of list(doc.difficultyBeatmaps)) {
    pairs.push({ characteristic: text(beatmap.characteristic), difficulty: text(beatmap.difficulty) });
    beatmapFiles.push(text(beatmap.beatmapDataFilename), text(beatmap.lightshowDataFilename));
    const authors = beatmap.beatmapAuthors;
    if (authors && Array.isArray(authors.mappers)) mappers.push(...authors.mappers.map(text));
  }
  return {
    title: text(song.title),
    subTitle: text(song.subTitle),
    artist: text(song.author),
    mappers: unique(mappers),
    bpm: number(audio.bpm),
    cover: text(doc.coverImageFilename),
    audioFiles: unique([text(audio.songFilename), text(audio.audioDataFilename)]),
    beatmapFiles: unique(beatmapFiles),
    difficulties: groupDifficulties(pairs),
  };
}

// The song as an info file of version 2 (keys with a leading underscore) or 4 tells it.
export function parseInfo(doc) {
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) return null;
  if ('song' in doc || 'difficultyBeatmaps' in doc || 'audio' in doc) return fromV4(doc);
  return fromV2(doc);
}

// Files the info file names that the map folder does not hold, as { kind, file }.
export function missingFiles(map, song) {
  const missing = [];
  const check = (kind, file) => {
    if (file && !lookup(map, file)) missing.push({ kind, file });
  };
  for (const file of song.audioFiles) check('audio', file);
  check('cover', song.cover);
  for (const file of song.beatmapFiles) check('difficulty', file);
  return missing;
}
