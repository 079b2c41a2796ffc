// The preview of one map archive, read in the browser from the archive itself.

import { ZipError, readDirectory, readEntry } from './zip-reader.js';
import { findMap, lookup, missingFiles, parseInfo } from './map-info.js';

const MAX_INFO_BYTES = 4 * 1024 * 1024;
const MAX_COVER_BYTES = 16 * 1024 * 1024;
const COVER_TYPES = { jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', webp: 'image/webp', gif: 'image/gif' };

function coverType(fileName) {
  const dot = fileName.lastIndexOf('.');
  return COVER_TYPES[fileName.slice(dot + 1).toLowerCase()] ?? 'image/jpeg';
}

function parseJson(bytes) {
  try {
    return JSON.parse(new TextDecoder('utf-8').decode(bytes));
  } catch {
    return undefined;
  }
}

// { song, missing, cover } on success, where cover is a Blob or null; { problem } when no
// preview can be made: problem is a sentence for the row, never a reason to refuse the file.
export async function previewArchive(file) {
  try {
    const entries = await readDirectory(file);
    const map = findMap(entries);
    if (!map) return { problem: 'No Info.dat at the top of the archive or in a top-level folder.' };
    const song = parseInfo(parseJson(await readEntry(file, map.info, MAX_INFO_BYTES)));
    if (!song) return { problem: 'The Info.dat in this archive cannot be read.' };
    const missing = missingFiles(map, song);
    let cover = null;
    const coverEntry = song.cover ? lookup(map, song.cover) : null;
    if (coverEntry) {
      try {
        cover = new Blob([await readEntry(file, coverEntry, MAX_COVER_BYTES)], { type: coverType(song.cover) });
      } catch (e) {
        if (!(e instanceof ZipError)) throw e;
      }
    }
    return { song, missing, cover };
  } catch (e) {
    if (e instanceof ZipError) return { problem: `No preview: ${e.message}.` };
    return { problem: 'No preview could be made of this archive.' };
  }
}
