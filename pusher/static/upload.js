// One push of a map archive to the service, and the sentence for each way it can end.

// The service refuses request bodies above this; the form's framing adds a few hundred bytes.
export const MAX_BODY_BYTES = 314572800;

const DEVICE_CODES = new Set(['no_adb', 'none', 'unauthorized', 'offline', 'no_mods']);

const SENTENCES = {
  not_zip: 'Refused: the file name does not end in .zip.',
  bad_zip: 'This file is not a readable zip archive: it may be damaged or only half downloaded.',
  no_info: 'No map in this archive: there is no Info.dat at its top or in a top-level folder.',
  no_mods: 'The headset has no SongCore folder for custom songs. Install SongCore, then retry.',
  no_adb: 'adb is not installed on this computer. Install the Android platform tools, then retry.',
  none: 'The headset was not connected. Connect it with a data cable, then retry.',
  unauthorized: 'The headset has not allowed USB debugging. Put it on, choose Allow, then retry.',
  offline: 'The headset stopped responding. Plug the cable in again, then retry.',
  too_large: 'This file is larger than 300 MiB, more than the installer accepts.',
  server_error: 'The installer hit an unexpected error. Retry; if it keeps failing, restart CubeLathe Dara.',
  unreachable: 'Could not reach CubeLathe Dara. Check that it is still running, then retry.',
};

export function isDeviceCode(code) {
  return DEVICE_CODES.has(code);
}

export function failureSentence({ code, error, status }) {
  if (code === 'dara_failed') {
    return error ? `Copying to the headset failed: ${error}` : 'Copying to the headset failed.';
  }
  // Own keys only: a code such as "constructor" is not a sentence.
  if (Object.hasOwn(SENTENCES, code)) return SENTENCES[code];
  return `The installer refused this file (${code || `HTTP ${status}`}).`;
}

// { ok: true, name } or { ok: false, code, error, status } from a finished request.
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
    return { ok: false, code: body.error_code, error: typeof body.error === 'string' ? body.error.trim() : '', status };
  }
  return { ok: false, code: status >= 500 ? 'server_error' : '', status };
}

// Sends `file` as the form's file part "map". `onProgress(fraction)` follows the upload,
// `onSent()` marks its end (the copy to the headset starts); resolves with readOutcome's value.
export function pushArchive(file, { onProgress, onSent }) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/dara');
    xhr.upload.addEventListener('progress', (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
    });
    xhr.upload.addEventListener('load', () => onSent());
    xhr.addEventListener('load', () => resolve(readOutcome(xhr.status, xhr.responseText)));
    xhr.addEventListener('error', () => resolve({ ok: false, code: 'unreachable', status: 0 }));
    const form = new FormData();
    form.append('map', file, file.name);
    xhr.send(form);
  });
}
