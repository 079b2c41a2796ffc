// One push of a map archive to the service, and what the page tells for each way it can end.

// The service refuses request bodies above this; the form's framing adds a few hundred bytes.
export const MAX_BODY_BYTES = 314572800;

// Binary units throughout, so that a file's size and the limit read alike (300 MiB).
const SIZE_UNITS = ['KiB', 'MiB', 'GiB'];

export function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes;
  let unit = -1;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  // 9.96 rounds to "10.0"; past that point the whole number reads better.
  const text = value < 9.95 ? value.toFixed(1) : String(Math.round(value));
  return `${text} ${SIZE_UNITS[unit]}`;
}

// Refusals that name the headset's state: the queue waits for the headset before going on.
const DEVICE_CODES = new Set(['no_adb', 'none', 'unauthorized', 'offline', 'no_mods', 'no_permission', 'several']);

// The archive itself is at fault: sending the same file again gets the same answer.
const FINAL_CODES = new Set(['not_zip', 'bad_zip', 'no_info', 'too_large']);

const SENTENCES = {
  not_zip: 'Refused: the file name does not end in .zip.',
  bad_zip: 'This file is not a readable zip archive: it may be damaged or only half downloaded.',
  no_info: 'No map in this archive: there is no Info.dat at its top or in a top-level folder.',
  no_mods: 'The headset has no SongCore folder for custom songs. Install SongCore, then retry.',
  no_adb: 'adb is not installed on this computer. Install the Android platform tools, then retry.',
  none: 'The headset was not connected. Connect it with a data cable, then retry.',
  unauthorized: 'The headset has not allowed USB debugging. Put it on, choose Allow, then retry.',
  offline: 'The headset stopped responding. Plug the cable in again, then retry.',
  no_permission: 'This computer may not open the headset’s USB connection. Follow the steps on the headset card, then retry.',
  several: 'Several headsets are connected. Choose one on the headset card, then retry.',
  too_large: `This file is larger than ${formatSize(MAX_BODY_BYTES)}, more than the installer accepts.`,
  server_error: 'The installer hit an unexpected error. Retry; if it keeps failing, restart CubeLathe Dara.',
  unreachable: 'CubeLathe Dara is not running: it was closed or has stopped. Start it again, then retry.',
  cancelled: 'Cancelled. Nothing was installed.',
};

// A failed copy, by the reason the service read from the tool's message.
const COPY_SENTENCES = {
  storage_full: 'The headset is out of storage space. Free some space on it (delete songs or apps you no longer need), then retry.',
  disconnected: 'The headset went away during the copy. Reconnect the USB cable; this map can be retried once the headset is ready again.',
  permission: 'The headset would not let the map be written: its song folder is read-only or storage permission is missing. Restart the headset and retry; if it keeps failing, check in the headset’s settings that Beat Saber may use storage.',
  other: 'Copying to the headset failed. Retry; if it keeps failing, unplug the headset and plug it in again.',
};

// A copy refused for want of permission wrote nothing; any other one stopped part-way.
const PARTIAL_NOTE = 'Part of the map may already be on the headset; installing it again completes it.';

export function isDeviceCode(code) {
  return DEVICE_CODES.has(code);
}

export function isRetryable({ code }) {
  return !FINAL_CODES.has(code);
}

// Own keys only: a code such as "constructor" is not a sentence.
const own = (table, key) => (Object.hasOwn(table, key) ? table[key] : undefined);

function copyReason(outcome) {
  return own(COPY_SENTENCES, outcome.reason) ? outcome.reason : 'other';
}

// { sentence, note, details } for a failed outcome: the sentence says what happened and what to
// do, `note` adds what the failure left behind, `details` is the tool's own text ('' when none).
export function describeFailure(outcome) {
  if (outcome.code === 'dara_failed') {
    const reason = copyReason(outcome);
    return {
      sentence: COPY_SENTENCES[reason],
      note: reason === 'permission' ? '' : PARTIAL_NOTE,
      details: outcome.error || '',
    };
  }
  const sentence =
    own(SENTENCES, outcome.code) ?? `The installer refused this file (${outcome.code || `HTTP ${outcome.status}`}).`;
  return { sentence, note: '', details: '' };
}

export function failureSentence(outcome) {
  return describeFailure(outcome).sentence;
}

// A copy that broke off because the headset went away.
export function isDisconnect(outcome) {
  return outcome.code === 'dara_failed' && outcome.reason === 'disconnected';
}

// { ok: true, name } or { ok: false, code, error, reason?, status } from a finished request.
export function readOutcome(status, responseText) {
  let body = null;
  try {
    body = JSON.parse(responseText);
  } catch {
    body = null;
  }
  if (status === 200 && body && body.ok === true && typeof body.name === 'string') {
    return { ok: true, name: body.name };
  }
  if (status === 413) return { ok: false, code: 'too_large', status };
  if (body && typeof body.error_code === 'string') {
    const outcome = { ok: false, code: body.error_code, error: typeof body.error === 'string' ? body.error.trim() : '', status };
    if (typeof body.reason === 'string') outcome.reason = body.reason;
    return outcome;
  }
  return { ok: false, code: status >= 500 ? 'server_error' : '', status };
}

// Sends `file` as the form's file part "map", after the field "serial" when a device is named
// (the service reads the serial before it looks at the archive). `onProgress(fraction)` follows
// the upload, `onSent()` marks its end (the copy to the headset starts); aborting `signal` stops
// the upload. Resolves with readOutcome's value, or a "cancelled" or "unreachable" failure.
export function pushArchive(file, { serial = '', signal, onProgress, onSent }) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/dara');
    xhr.upload.addEventListener('progress', (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
    });
    xhr.upload.addEventListener('load', () => onSent());
    xhr.addEventListener('load', () => resolve(readOutcome(xhr.status, xhr.responseText)));
    xhr.addEventListener('error', () => resolve({ ok: false, code: 'unreachable', status: 0 }));
    xhr.addEventListener('abort', () => resolve({ ok: false, code: 'cancelled', status: 0 }));
    if (signal) {
      if (signal.aborted) {
        resolve({ ok: false, code: 'cancelled', status: 0 });
        return;
      }
      signal.addEventListener('abort', () => xhr.abort(), { once: true });
    }
    const form = new FormData();
    if (serial) form.append('serial', serial);
    form.append('map', file, file.name);
    xhr.send(form);
  });
}
