// The zip reader on archives made here: what it lists and reads back, and how it refuses
// archives that are damaged, deceptive or too large to preview.
import './support/deflate-raw.js';

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { METHOD_DEFLATE, METHOD_STORED, ZipError, decodeCp437, readDirectory, readEntry } from '../../pusher/static/zip-reader.js';
import { makeZip } from '../browser/support/zip-writer.js';

const END_SIZE = 22;
const CENTRAL_FIXED = 46;

// Where the end record and the first central entry lie in an archive without a comment.
const endAt = (zip) => zip.length - END_SIZE;
const ZIP64_RECORD_BEFORE_END = 20 + 56;
function centralAt(zip) {
  const offset = zip.readUInt32LE(endAt(zip) + 16);
  return offset === 0xffffffff ? Number(zip.readBigUInt64LE(endAt(zip) - ZIP64_RECORD_BEFORE_END + 48)) : offset;
}
// The first member's ZIP64 extra field: its header, then size, compressed size, offset.
const zip64ExtraAt = (zip) => centralAt(zip) + CENTRAL_FIXED + zip.readUInt16LE(centralAt(zip) + 28);

async function refusal(promise) {
  const error = await promise.then(() => null, (e) => e);
  assert.ok(error instanceof ZipError, `a ZipError, not ${error}`);
  return error.message;
}

const MEMBERS = [
  { name: 'Map/', data: '' },
  { name: 'Map/Info.dat', data: '{"_songName":"x"}'.repeat(40), deflate: true },
  { name: 'Map/song.ogg', data: 'OggS stored bytes' },
  { name: 'Map/empty.dat', data: '' },
  { name: '曲/Info.dat', data: 'utf-8 name', deflate: true },
  { name: 'Süß.dat', rawName: Buffer.from([0x53, 0x81, 0xe1, 0x2e, 0x64, 0x61, 0x74]), utf8: false, data: 'cp437 name' },
];

test('members are listed in order and read back, with or without ZIP64 records and comments', async () => {
  const layouts = {
    plain: {},
    zip64: { zip64: true },
    comment: { comment: 'made by hand' },
    // An end record's signature in the comment, with a comment length that cannot fit.
    'comment holding a signature': { comment: `PK\u0005\u0006${'\u0000'.repeat(16)}\u007f\u007f and more` },
  };
  for (const [layout, options] of Object.entries(layouts)) {
    const zip = new Blob([makeZip(MEMBERS, options)]);
    const entries = await readDirectory(zip);
    assert.deepEqual(
      entries.map(({ name, method, size }) => ({ name, method, size })),
      MEMBERS.map(({ name, data, deflate }) => ({
        name,
        method: deflate ? METHOD_DEFLATE : METHOD_STORED,
        size: Buffer.byteLength(data),
      })),
      layout,
    );
    for (const [i, entry] of entries.entries()) {
      // The limit lets through a member of exactly its size.
      const bytes = await readEntry(zip, entry, entry.size);
      assert.equal(Buffer.from(bytes).toString('utf8'), MEMBERS[i].data, `${layout}: ${entry.name}`);
    }
  }
});

test('names without the UTF-8 flag are read as code page 437', () => {
  const all = decodeCp437(Uint8Array.from({ length: 256 }, (_, i) => i));
  const chars = [...all];
  assert.equal(chars.length, 256, 'one character for each byte');
  assert.equal(chars.slice(0, 128).join(''), String.fromCharCode(...Array(128).keys()));
  assert.equal(new Set(chars.slice(128)).size, 128, 'no two high bytes alike');
  assert.deepEqual([chars[0x80], chars[0x81], chars[0xe1], chars[0xfe], chars[0xff]], ['Ç', 'ü', 'ß', '■', '\u00a0']);
});

test('archives whose directory cannot be read are refused with a reason', async () => {
  const plain = () => makeZip(MEMBERS);
  const zip64 = () => makeZip(MEMBERS, { zip64: true });
  const cases = [
    { name: 'no bytes', bytes: Buffer.alloc(0), reason: 'this is not a zip archive' },
    { name: 'text', bytes: Buffer.from('just some text, long enough to hold an end record'), reason: 'this is not a zip archive' },
    { name: 'cut before its end record', bytes: plain().subarray(0, -1), reason: 'this is not a zip archive' },
    {
      name: 'directory past the end',
      edit: (zip) => zip.writeUInt32LE(zip.length, endAt(zip) + 16),
      reason: 'the archive is truncated',
    },
    { name: 'broken entry signature', edit: (zip) => zip.writeUInt32LE(0, centralAt(zip)), reason: 'the archive is damaged' },
    {
      name: 'entry name running past the directory',
      edit: (zip) => zip.writeUInt16LE(0xffff, centralAt(zip) + 28),
      reason: 'the archive is damaged',
    },
    {
      name: 'directory of 33 MiB',
      edit: (zip) => zip.writeUInt32LE(33 * 1024 * 1024, endAt(zip) + 12),
      reason: 'the archive lists too many files to preview',
    },
    {
      name: 'ZIP64 locator pointing at something else',
      make: zip64,
      edit: (zip) => zip.writeBigUInt64LE(0n, endAt(zip) - 20 + 8),
      reason: 'the archive is damaged',
    },
    {
      name: 'ZIP64 extra field too short for its fields',
      make: zip64,
      edit: (zip) => zip.writeUInt16LE(8, zip64ExtraAt(zip) + 2),
      reason: 'the archive is damaged',
    },
    {
      name: 'ZIP64 size beyond exact numbers',
      make: zip64,
      edit: (zip) => zip.writeBigUInt64LE(2n ** 60n, zip64ExtraAt(zip) + 4),
      reason: 'the archive is damaged',
    },
  ];
  for (const { name, bytes, make = plain, edit, reason } of cases) {
    let zip = bytes;
    if (!zip) {
      zip = make();
      edit(zip);
    }
    assert.equal(await refusal(readDirectory(new Blob([zip]))), reason, name);
  }
});

test('members that cannot be previewed are refused with a reason', async () => {
  const info = '{"_songName":"x"}'.repeat(200);
  const cases = [
    { name: 'encrypted', member: { data: info }, edit: (zip, at) => zip.writeUInt16LE(0x0801, at + 8), reason: 'a file in the archive is encrypted' },
    { name: 'bzip2', member: { data: info }, edit: (zip, at) => zip.writeUInt16LE(12, at + 10), reason: 'a file in the archive uses an unusual compression' },
    { name: 'over the limit', member: { data: info, deflate: true }, limit: info.length - 1, reason: 'a file in the archive is too large to preview' },
    // A directory can claim a small size for a member that is not small at all.
    {
      name: 'deflated, inflating past the limit it claims to keep',
      member: { data: info, deflate: true },
      edit: (zip, at) => zip.writeUInt32LE(10, at + 24),
      limit: 100,
      reason: 'a file in the archive is too large to preview',
    },
    {
      name: 'stored, longer than the limit it claims to keep',
      member: { data: info },
      edit: (zip, at) => zip.writeUInt32LE(10, at + 24),
      limit: 100,
      reason: 'a file in the archive is too large to preview',
    },
    { name: 'local header missing', member: { data: info }, edit: (zip) => zip.writeUInt32LE(0, 0), reason: 'the archive is damaged' },
    {
      name: 'data running past the end',
      member: { data: info },
      edit: (zip, at) => zip.writeUInt32LE(zip.length, at + 20),
      reason: 'the archive is truncated',
    },
    {
      name: 'damaged deflate data',
      member: { data: info, deflate: true },
      edit: (zip) => zip.fill(0xff, 30 + 'Info.dat'.length, 50),
      reason: 'a file in the archive is damaged',
    },
  ];
  for (const { name, member, edit = () => {}, limit = 1 << 20, reason } of cases) {
    const zip = makeZip([{ name: 'Info.dat', ...member }]);
    edit(zip, centralAt(zip));
    const blob = new Blob([zip]);
    const [entry] = await readDirectory(blob);
    assert.equal(await refusal(readEntry(blob, entry, limit)), reason, name);
  }
});
