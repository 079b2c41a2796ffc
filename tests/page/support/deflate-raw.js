// Node before 20.12 has the browsers' DecompressionStream but not its 'deflate-raw' format,
// which the zip reader inflates members with; there zlib's raw inflate stands in for it.
import { Duplex } from 'node:stream';
import { createInflateRaw } from 'node:zlib';

function hasDeflateRaw() {
  try {
    new DecompressionStream('deflate-raw');
    return true;
  } catch {
    return false;
  }
}

if (!hasDeflateRaw()) {
  globalThis.DecompressionStream = class DecompressionStream {
    constructor(format) {
      if (format !== 'deflate-raw') throw new TypeError(`no stand-in for the format ${format}`);
      // A { readable, writable } pair is all that pipeThrough() needs.
      return Duplex.toWeb(createInflateRaw());
    }
  };
}
