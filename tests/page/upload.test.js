// How an answer of the push endpoint becomes an outcome, and each outcome its sentence; and
// the one request a push makes, against a stand-in for XMLHttpRequest.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { MAX_BODY_BYTES, failureSentence, isDeviceCode, pushArchive, readOutcome } from '../../pusher/static/upload.js';

test('answers of the push endpoint become outcomes', () => {
  const cases = [
    { name: 'installed', status: 200, body: { ok: true, name: 'Song' }, outcome: { ok: true, name: 'Song' } },
    { name: 'ok without a name', status: 200, body: { ok: true }, outcome: { ok: false, code: '', status: 200 } },
    { name: 'a 200 that is not ok', status: 200, body: { ok: false, error_code: 'no_info' }, outcome: { ok: false, code: 'no_info', error: '', status: 200 } },
    { name: 'a refusal with its reason', status: 500, body: { error_code: 'dara_failed', error: '  adb: no space \n' }, outcome: { ok: false, code: 'dara_failed', error: 'adb: no space', status: 500 } },
    { name: 'a reason that is not text', status: 400, body: { error_code: 'bad_zip', error: 42 }, outcome: { ok: false, code: 'bad_zip', error: '', status: 400 } },
    { name: 'too large, whatever the body', status: 413, body: { error_code: 'other' }, outcome: { ok: false, code: 'too_large', status: 413 } },
    { name: 'a server error page', status: 502, text: '<h1>Bad Gateway</h1>', outcome: { ok: false, code: 'server_error', status: 502 } },
    { name: 'a client error page', status: 404, text: 'Not Found', outcome: { ok: false, code: '', status: 404 } },
    { name: 'an error code that is not text', status: 400, body: { error_code: 7 }, outcome: { ok: false, code: '', status: 400 } },
    { name: 'JSON that is not an object', status: 500, text: 'null', outcome: { ok: false, code: 'server_error', status: 500 } },
  ];
  for (const c of cases) {
    assert.deepEqual(readOutcome(c.status, c.text ?? JSON.stringify(c.body)), c.outcome, c.name);
  }
});

test('each failure has its sentence; unknown ones name their code or status', () => {
  const device = ['no_adb', 'none', 'unauthorized', 'offline', 'no_mods'];
  const known = [...device, 'not_zip', 'bad_zip', 'no_info', 'too_large', 'server_error', 'unreachable'];
  const sentences = known.map((code) => failureSentence({ code, status: 400 }));
  assert.equal(new Set(sentences).size, known.length, 'no two codes share a sentence');
  assert.deepEqual(sentences.filter((text) => text.includes('refused this file (')), [], 'none falls back');

  const cases = [
    [{ code: 'dara_failed', error: 'adb: device offline', status: 500 }, 'Copying to the headset failed: adb: device offline'],
    [{ code: 'dara_failed', error: '', status: 500 }, 'Copying to the headset failed.'],
    [{ code: 'mystery', status: 400 }, 'The installer refused this file (mystery).'],
    [{ code: '', status: 403 }, 'The installer refused this file (HTTP 403).'],
    // Codes are looked up as words, not as properties that every object has.
    [{ code: 'constructor', status: 400 }, 'The installer refused this file (constructor).'],
  ];
  for (const [outcome, text] of cases) assert.equal(failureSentence(outcome), text, outcome.code);

  assert.deepEqual(known.filter(isDeviceCode), device, 'only headset states hold the queue back');
});

test('the size limit is the one the too-large sentence gives', () => {
  const mib = MAX_BODY_BYTES / (1024 * 1024);
  assert.ok(Number.isInteger(mib));
  assert.match(failureSentence({ code: 'too_large' }), new RegExp(`larger than ${mib} MiB`));
});

// Enough of XMLHttpRequest for one push, whose events the test sends.
class FakeRequest extends EventTarget {
  static last = null;
  upload = new EventTarget();
  status = 0;
  responseText = '';
  constructor() {
    super();
    FakeRequest.last = this;
  }
  open(method, url) {
    this.opened = `${method} ${url}`;
  }
  send(body) {
    this.body = body;
  }
}

const progressEvent = (fields) => Object.assign(new Event('progress'), fields);

function startPush() {
  globalThis.XMLHttpRequest = FakeRequest;
  const seen = [];
  const file = Object.assign(new Blob(['PK zip bytes']), { name: 'Song.zip' });
  const done = pushArchive(file, {
    onProgress: (fraction) => seen.push(fraction),
    onSent: () => seen.push('sent'),
  });
  return { xhr: FakeRequest.last, seen, done };
}

afterEach(() => {
  delete globalThis.XMLHttpRequest;
});

test('a push posts the file as "map", follows the upload and ends with the answer', async () => {
  const { xhr, seen, done } = startPush();
  assert.equal(xhr.opened, 'POST /api/dara');
  const part = xhr.body.get('map');
  assert.equal(part.name, 'Song.zip');
  assert.equal(await part.text(), 'PK zip bytes');

  // Progress counts only when the browser knows the total.
  xhr.upload.dispatchEvent(progressEvent({ lengthComputable: false, loaded: 5, total: 0 }));
  xhr.upload.dispatchEvent(progressEvent({ lengthComputable: true, loaded: 0, total: 0 }));
  xhr.upload.dispatchEvent(progressEvent({ lengthComputable: true, loaded: 50, total: 200 }));
  xhr.upload.dispatchEvent(new Event('load'));
  xhr.status = 200;
  xhr.responseText = '{"ok":true,"name":"Song"}';
  xhr.dispatchEvent(new Event('load'));
  assert.deepEqual(await done, { ok: true, name: 'Song' });
  assert.deepEqual(seen, [0.25, 'sent']);
});

test('a push that cannot reach the service ends as unreachable', async () => {
  const { xhr, done } = startPush();
  xhr.dispatchEvent(new Event('error'));
  assert.deepEqual(await done, { ok: false, code: 'unreachable', status: 0 });
});
