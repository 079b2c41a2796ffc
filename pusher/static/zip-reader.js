// Reads what the preview needs from a zip archive without loading it whole: the end record
// and central directory from the tail, then single members by their local headers.

export class ZipError extends Error {}

const EOCD_SIG = 0x06054b50;
const ZIP64_LOCATOR_SIG = 0x07064b50;
const ZIP64_EOCD_SIG = 0x06064b50;
const CENTRAL_SIG = 0x02014b50;
const LOCAL_SIG = 0x04034b50;
const EOCD_SIZE = 22;
const MAX_COMMENT = 0xffff;
const CENTRAL_FIXED = 46;
const LOCAL_FIXED = 30;
// A map's directory is a few kilobytes; anything far larger is not worth previewing.
const MAX_DIRECTORY_BYTES = 32 * 1024 * 1024;

const FLAG_ENCRYPTED = 0x0001;
const FLAG_UTF8 = 0x0800;
export const METHOD_STORED = 0;
export const METHOD_DEFLATE = 8;

// Code page 437, bytes 0x80 to 0xFF: the encoding of member names without the UTF-8 flag.
const CP437_HIGH =
  'ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐' +
  '└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0';

const utf8 = new TextDecoder('utf-8');

export function decodeCp437(bytes) {
  let text = '';
  for (const b of bytes) text += b < 0x80 ? String.fromCharCode(b) : CP437_HIGH[b - 0x80];
  return text;
}

async function readBytes(blob, start, end) {
  if (start < 0 || end > blob.size || start > end) throw new ZipError('the archive is truncated');
  return new Uint8Array(await blob.slice(start, end).arrayBuffer());
}

function view(bytes) {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

function u64(dv, at) {
  const value = dv.getBigUint64(at, true);
  if (value > BigInt(Number.MAX_SAFE_INTEGER)) throw new ZipError('the archive is damaged');
  return Number(value);
}

function findEndRecord(tail) {
  const dv = view(tail);
  for (let at = tail.length - EOCD_SIZE; at >= 0; at--) {
    if (dv.getUint32(at, true) !== EOCD_SIG) continue;
    if (at + EOCD_SIZE + dv.getUint16(at + 20, true) <= tail.length) return at;
  }
  throw new ZipError('this is not a zip archive');
}

// Where the central directory lies and how long it is, from the tail of the file.
async function locateDirectory(blob) {
  const tailStart = Math.max(0, blob.size - (EOCD_SIZE + MAX_COMMENT));
  const tail = await readBytes(blob, tailStart, blob.size);
  const at = findEndRecord(tail);
  const dv = view(tail);
  const count = dv.getUint16(at + 10, true);
  let size = dv.getUint32(at + 12, true);
  let offset = dv.getUint32(at + 16, true);
  if (count === 0xffff || size === 0xffffffff || offset === 0xffffffff) {
    const locatorAt = at - 20;
    if (locatorAt >= 0 && dv.getUint32(locatorAt, true) === ZIP64_LOCATOR_SIG) {
      const recordAt = u64(dv, locatorAt + 8);
      const record = view(await readBytes(blob, recordAt, recordAt + 56));
      if (record.getUint32(0, true) !== ZIP64_EOCD_SIG) throw new ZipError('the archive is damaged');
      size = u64(record, 40);
      offset = u64(record, 48);
    }
  }
  if (size > MAX_DIRECTORY_BYTES) throw new ZipError('the archive lists too many files to preview');
  return { size, offset };
}

// Sizes and offset that did not fit in 32 bits live in the ZIP64 extra field, in this order.
function applyZip64Extra(entry, extra) {
  const dv = view(extra);
  for (let at = 0; at + 4 <= extra.length; ) {
    const id = dv.getUint16(at, true);
    const len = dv.getUint16(at + 2, true);
    if (id === 0x0001) {
      let field = at + 4;
      const take = () => {
        if (field + 8 > at + 4 + len) throw new ZipError('the archive is damaged');
        const value = u64(dv, field);
        field += 8;
        return value;
      };
      if (entry.size === 0xffffffff) entry.size = take();
      if (entry.compressedSize === 0xffffffff) entry.compressedSize = take();
      if (entry.localOffset === 0xffffffff) entry.localOffset = take();
      return;
    }
    at += 4 + len;
  }
}

// The members in central-directory order: { name, method, encrypted, compressedSize, size,
// localOffset }. Names are decoded as UTF-8 when flagged so, else as code page 437.
export async function readDirectory(blob) {
  const { size, offset } = await locateDirectory(blob);
  const bytes = await readBytes(blob, offset, offset + size);
  const dv = view(bytes);
  const entries = [];
  for (let at = 0; at < bytes.length; ) {
    if (at + CENTRAL_FIXED > bytes.length || dv.getUint32(at, true) !== CENTRAL_SIG) {
      throw new ZipError('the archive is damaged');
    }
    const flags = dv.getUint16(at + 8, true);
    const nameLen = dv.getUint16(at + 28, true);
    const extraLen = dv.getUint16(at + 30, true);
    const commentLen = dv.getUint16(at + 32, true);
    const end = at + CENTRAL_FIXED + nameLen + extraLen + commentLen;
    if (end > bytes.length) throw new ZipError('the archive is damaged');
    const rawName = bytes.subarray(at + CENTRAL_FIXED, at + CENTRAL_FIXED + nameLen);
    const entry = {
      name: flags & FLAG_UTF8 ? utf8.decode(rawName) : decodeCp437(rawName),
      method: dv.getUint16(at + 10, true),
      encrypted: (flags & FLAG_ENCRYPTED) !== 0,
      compressedSize: dv.getUint32(at + 20, true),
      size: dv.getUint32(at + 24, true),
      localOffset: dv.getUint32(at + 42, true),
    };
    applyZip64Extra(entry, bytes.subarray(at + CENTRAL_FIXED + nameLen, at + CENTRAL_FIXED + nameLen + extraLen));
    entries.push(entry);
    at = end;
  }
  return entries;
}

async function collect(stream, limit) {
  const reader = stream.getReader();
  const chunks = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > limit) {
      await reader.cancel();
      throw new ZipError('a file in the archive is too large to preview');
    }
    chunks.push(value);
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}

// The uncompressed content of one member, refusing more than `limit` bytes.
export async function readEntry(blob, entry, limit) {
  if (entry.encrypted) throw new ZipError('a file in the archive is encrypted');
  if (entry.size > limit) throw new ZipError('a file in the archive is too large to preview');
  const header = view(await readBytes(blob, entry.localOffset, entry.localOffset + LOCAL_FIXED));
  if (header.getUint32(0, true) !== LOCAL_SIG) throw new ZipError('the archive is damaged');
  const start = entry.localOffset + LOCAL_FIXED + header.getUint16(26, true) + header.getUint16(28, true);
  const end = start + entry.compressedSize;
  if (end > blob.size) throw new ZipError('the archive is truncated');
  const data = blob.slice(start, end);
  if (entry.method === METHOD_STORED) {
    // The stored bytes are the content, whatever size the directory claims for it.
    if (entry.compressedSize > limit) throw new ZipError('a file in the archive is too large to preview');
    return new Uint8Array(await data.arrayBuffer());
  }
  if (entry.method !== METHOD_DEFLATE) throw new ZipError('a file in the archive uses an unusual compression');
  try {
    return await collect(data.stream().pipeThrough(new DecompressionStream('deflate-raw')), limit);
  } catch (e) {
    if (e instanceof ZipError) throw e;
    throw new ZipError('a file in the archive is damaged');
  }
}
