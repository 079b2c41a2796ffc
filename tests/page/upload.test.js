// How an answer of the push endpoint becomes an outcome, and each outcome its sentence; and
// the one request a push makes, against a stand-in for XMLHttpRequest.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { MAX_BODY_BYTES, describeFailure, failureSentence, formatSize, isDeviceCode, isRetryable, pushArchive, readOutcome } from '../../pusher/static/upload.js';

test('answers of the push endpoint become outcomes', () => {
  const cases = [
    { name: 'installed', status: 200, body: { ok: true, name: 'Song' }, outcome: { ok: true, name: 'Song' } },
    { name: 'ok without a name', status: 200, body: { ok: true }, outcome: { ok: false, code: '', status: 200 } },
    { name: 'a 200 that is not ok', status: 200, body: { ok: false, error_code: 'no_info' }, outcome: { ok: false, code: 'no_info', error: '', status: 200 } },
    { name: 'a refusal with its reason', status: 500, body: { error_code: 'dara_failed', error: '  adb: no space \n' }, outcome: { ok: false, code: 'dara_failed', error: 'adb: no space', status: 500 } },
    {
      name: 'a failed copy with its reason',
      status: 500,
      body: { error_code: 'dara_failed', error: 'adb: error: device offline', reason: 'disconnected', name: 'Song' },
      outcome: { ok: false, code: 'dara_failed', error: 'adb: error: device offline', reason: 'disconnected', status: 500 },
    },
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
  const device = ['no_adb', 'none', 'unauthorized', 'offline', 'no_mods', 'no_permission', 'several'];
  const known = [...device, 'not_zip', 'bad_zip', 'no_info', 'too_large', 'server_error', 'unreachable', 'cancelled'];
  const sentences = known.map((code) => failureSentence({ code, status: 400 }));
  assert.equal(new Set(sentences).size, known.length, 'no two codes share a sentence');
  assert.deepEqual(sentences.filter((text) => text.includes('refused this file (')), [], 'none falls back');
  // The service not answering at all is told as the app not running, not as a headset fault.
  assert.match(failureSentence({ code: 'unreachable', status: 0 }), /^CubeLathe Dara is not running/);

  const cases = [
    [{ code: 'mystery', status: 400 }, 'The installer refused this file (mystery).'],
    [{ code: '', status: 403 }, 'The installer refused this file (HTTP 403).'],
    // Codes are looked up as words, not as properties that every object has.
    [{ code: 'constructor', status: 400 }, 'The installer refused this file (constructor).'],
  ];
  for (const [outcome, text] of cases) assert.equal(failureSentence(outcome), text, outcome.code);

  assert.deepEqual(known.filter(isDeviceCode), device, 'only headset states hold the queue back');
  assert.deepEqual(known.filter((code) => !isRetryable({ code })), ['not_zip', 'bad_zip', 'no_info', 'too_large']);
});

test('a failed copy is told by its reason, with what it left behind and the tool\'s own text apart', () => {
  const partial = 'Part of the map may already be on the headset; installing it again completes it.';
  const cases = [
    { reason: 'storage_full', sentence: /^The headset is out of storage space\. Free some space on it/, note: partial },
    { reason: 'disconnected', sentence: /^The headset went away during the copy\. Reconnect the USB cable; this map can be retried/, note: partial },
    { reason: 'permission', sentence: /song folder is read-only or storage permission is missing/, note: '' },
    { reason: 'other', sentence: /^Copying to the headset failed\. Retry/, note: partial },
    // A reason this page does not know yet, or none at all, reads as "other".
    { reason: 'cosmic_rays', sentence: /^Copying to the headset failed\. Retry/, note: partial },
    { reason: undefined, sentence: /^Copying to the headset failed\. Retry/, note: partial },
  ];
  const error = "adb: error: failed to copy 'Song/song.ogg' to '/sdcard/x': remote No space left on device";
  for (const { reason, sentence, note } of cases) {
    const described = describeFailure({ ok: false, code: 'dara_failed', reason, error, status: 500 });
    assert.match(described.sentence, sentence, reason);
    assert.equal(described.note, note, reason);
    assert.equal(described.details, error, reason);
    assert.ok(!described.sentence.includes('adb:'), `${reason}: the tool's text stays out of the sentence`);
  }
  assert.equal(describeFailure({ code: 'dara_failed', reason: 'other', error: '', status: 500 }).details, '');
  assert.deepEqual(describeFailure({ code: 'bad_zip', status: 400 }).note, '', 'only copies leave parts behind');
});

test('sizes are told in binary units, the limit among them', () => {
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [10188, '9.9 KiB'],
    // 9.96 KiB would round to "10.0": from there on the whole number.
    [10199, '10 KiB'],
    [5 * 1024 * 1024, '5.0 MiB'],
    [MAX_BODY_BYTES, '300 MiB'],
    [301 * 1024 * 1024, '301 MiB'],
    [3 * 1024 ** 3, '3.0 GiB'],
    [5000 * 1024 ** 3, '5000 GiB'],
  ];
  for (const [bytes, text] of cases) assert.equal(formatSize(bytes), text, String(bytes));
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
  abort() {
    this.aborted = true;
    this.dispatchEvent(new Event('abort'));
  }
  send(body) {
    this.body = body;
  }
}

const progressEvent = (fields) => Object.assign(new Event('progress'), fields);

function startPush(options = {}) {
  globalThis.XMLHttpRequest = FakeRequest;
  FakeRequest.last = null;
  const seen = [];
  const file = Object.assign(new Blob(['PK zip bytes']), { name: 'Song.zip' });
  const done = pushArchive(file, {
    ...options,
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
  assert.deepEqual([...xhr.body.keys()], ['map'], 'no serial field when no device is named');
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

test('a push for a named device sends its serial before the archive', async () => {
  // The service reads the fields in order and checks the device before the archive arrives.
  const { xhr } = startPush({ serial: '1WMHH000000000' });
  assert.deepEqual([...xhr.body.entries()].map(([name, value]) => [name, typeof value === 'string' ? value : value.name]), [
    ['serial', '1WMHH000000000'],
    ['map', 'Song.zip'],
  ]);
});

test('a push is cancelled through its signal, also one aborted before it starts', async () => {
  const running = new AbortController();
  const { xhr, done } = startPush({ signal: running.signal });
  running.abort();
  assert.equal(xhr.aborted, true);
  assert.deepEqual(await done, { ok: false, code: 'cancelled', status: 0 });

  const early = new AbortController();
  early.abort();
  const { xhr: unsent, done: none } = startPush({ signal: early.signal });
  assert.deepEqual(await none, { ok: false, code: 'cancelled', status: 0 });
  assert.equal(unsent.body, undefined, 'nothing sent');
});

test('a push that cannot reach the service ends as unreachable', async () => {
  const { xhr, done } = startPush();
  xhr.dispatchEvent(new Event('error'));
  assert.deepEqual(await done, { ok: false, code: 'unreachable', status: 0 });
});
