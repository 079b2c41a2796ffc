// The install queue's rules without a page: what it takes, one archive at a time and only
// while the headset is ready, what each row and the summary say, and what is announced.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { InstallQueue, hasArchiveVerdict } from '../../pusher/static/queue.js';
import { MAX_BODY_BYTES } from '../../pusher/static/upload.js';

const zip = (name, size = 1000) => ({ name, size });

// A queue with a ready headset (unless told otherwise) that records each row it reports.
function makeQueue({ ready = true } = {}) {
  const changes = [];
  const queue = new InstallQueue({ onChange: (row) => changes.push(`${row.file.name} ${row.state}`) });
  queue.setHeadsetReady(ready);
  return { queue, changes };
}

function addRows(queue, ...names) {
  return queue.add(names.map((name) => zip(name))).added;
}

// Sends `row` to the end as the page does once startNext() has chosen it.
function push(queue, row, outcome) {
  queue.progress(row, 0.5);
  queue.sent(row);
  queue.finish(row, outcome);
}

const states = (queue) => queue.rows.map((row) => row.state);

test('only .zip files are taken; one over the body limit is added already failed', () => {
  const { queue, changes } = makeQueue();
  const { added, refused } = queue.add([
    zip('a.zip'),
    zip('song.mp3'),
    zip('UPPER.ZIP'),
    zip('map.zip.txt'),
    zip(''),
    zip('edge.zip', MAX_BODY_BYTES),
    zip('huge.zip', MAX_BODY_BYTES + 1),
  ]);
  assert.deepEqual(refused, ['song.mp3', 'map.zip.txt', 'a file without a name']);
  assert.deepEqual(added.map((row) => row.file.name), ['a.zip', 'UPPER.ZIP', 'edge.zip', 'huge.zip']);
  assert.deepEqual(queue.rows, added);
  assert.deepEqual(states(queue), ['waiting', 'waiting', 'waiting', 'failed']);
  assert.equal(queue.statusText(added[3]), 'This file is larger than 300 MiB, more than the installer accepts.');
  assert.deepEqual(changes, [], 'new rows are shown by the caller, in the state add() gives them');
  // Nothing was sent, so the failure is told without a "Done".
  assert.equal(queue.takeAnnouncement(), 'huge.zip failed. This file is larger than 300 MiB, more than the installer accepts.');
  assert.equal(queue.takeAnnouncement(), '', 'told once');
});

test('one row at a time, in order, and only while the headset is ready', () => {
  const { queue, changes } = makeQueue({ ready: false });
  const [first, second, third] = addRows(queue, 'first.zip', 'second.zip', 'third.zip');
  assert.equal(queue.startNext(), null, 'the headset is not ready');
  assert.equal(queue.statusText(first), 'Waiting for the headset');
  assert.equal(queue.summary(), '0 installed, 0 failed, 3 to go (waiting for the headset)');

  queue.setHeadsetReady(true);
  queue.setHeadsetReady(true);
  assert.deepEqual(changes, ['first.zip waiting', 'second.zip waiting', 'third.zip waiting'], 'their text changed, once');
  assert.equal(queue.statusText(first), 'Waiting');
  assert.equal(queue.startNext(), first);
  assert.equal(queue.startNext(), null, 'one at a time');
  assert.equal(queue.summary(), '0 installed, 0 failed, 3 to go');

  changes.length = 0;
  queue.progress(first, 0.999);
  assert.equal(queue.statusText(first), 'Uploading 99%');
  queue.sent(first);
  queue.progress(first, 0.5);
  assert.equal(queue.statusText(first), 'Copying to the headset…', 'late progress does not undo the copy');
  queue.finish(first, { ok: true, name: 'First' });
  assert.deepEqual(changes, ['first.zip uploading', 'first.zip copying', 'first.zip installed']);
  assert.equal(queue.statusText(first), 'Installed as “First”');

  // A headset that went away holds the rest back, and the row being sent goes on.
  assert.equal(queue.startNext(), second);
  queue.setHeadsetReady(false);
  assert.equal(queue.summary(), '1 installed, 0 failed, 2 to go', 'not waiting for the headset while one is sent');
  push(queue, second, { ok: false, code: 'offline', status: 400 });
  assert.equal(queue.startNext(), null);
  assert.equal(queue.summary(), '1 installed, 1 failed, 1 to go (waiting for the headset)');
  queue.setHeadsetReady(true);
  assert.equal(queue.startNext(), third);
  assert.deepEqual(states(queue), ['installed', 'failed', 'uploading']);
});

test('only the row being sent moves on through the upload', () => {
  const { queue, changes } = makeQueue();
  const [sending, waiting] = addRows(queue, 'sending.zip', 'waiting.zip');
  queue.startNext();
  changes.length = 0;
  queue.progress(waiting, 0.5);
  queue.sent(waiting);
  queue.finish(waiting, { ok: true, name: 'x' });
  assert.deepEqual(states(queue), ['uploading', 'waiting']);
  assert.deepEqual(changes, []);
  queue.finish(sending, { ok: true, name: 'Sending' });
  queue.finish(sending, { ok: false, code: 'offline' });
  assert.equal(sending.state, 'installed', 'a second finish changes nothing');
});

test('a failed row can be retried, and then waits its turn behind the rows before it', () => {
  const { queue } = makeQueue();
  const [broken, other] = addRows(queue, 'broken.zip', 'other.zip');
  push(queue, queue.startNext(), { ok: false, code: 'bad_zip', status: 400 });
  assert.equal(queue.statusText(broken), 'This file is not a readable zip archive: it may be damaged or only half downloaded.');
  assert.equal(queue.startNext(), other);
  queue.retry(broken);
  assert.equal(broken.state, 'waiting');
  assert.equal(broken.outcome, null);
  queue.retry(other);
  assert.equal(other.state, 'uploading', 'only failed rows are retried');
  push(queue, other, { ok: true, name: 'Other' });
  assert.equal(queue.startNext(), broken);
});

test('rows are removed and cleared, but never the one being sent', () => {
  const { queue } = makeQueue();
  const [done, failed, sending, waiting] = addRows(queue, 'done.zip', 'failed.zip', 'sending.zip', 'waiting.zip');
  push(queue, queue.startNext(), { ok: true, name: 'Done' });
  push(queue, queue.startNext(), { ok: false, code: 'no_info', status: 400 });
  queue.startNext();
  assert.equal(queue.hasFinished(), true);

  assert.equal(queue.remove(sending), false);
  assert.equal(queue.remove(waiting), true);
  assert.equal(queue.remove(waiting), false, 'gone already');
  assert.deepEqual(queue.clearFinished(), [done, failed]);
  assert.deepEqual(queue.rows, [sending]);
  assert.equal(queue.hasFinished(), false);
  assert.deepEqual(queue.clearFinished(), []);
});

test('each result is announced once, and the summary once the work is done', () => {
  const { queue } = makeQueue();
  addRows(queue, 'a.zip', 'b.zip');
  push(queue, queue.startNext(), { ok: true, name: 'A' });
  assert.equal(queue.takeAnnouncement(), 'a.zip: Installed as “A”.');
  push(queue, queue.startNext(), { ok: false, code: 'dara_failed', error: 'adb: no space', status: 500 });
  assert.equal(queue.takeAnnouncement(), 'b.zip failed. Copying to the headset failed: adb: no space Done: 1 installed, 1 failed.');
  assert.equal(queue.takeAnnouncement(), '');

  // Retried and sent again: the queue drains a second time.
  queue.retry(queue.rows[1]);
  push(queue, queue.startNext(), { ok: true, name: 'B' });
  assert.equal(queue.takeAnnouncement(), 'b.zip: Installed as “B”. Done: 2 installed, 0 failed.');
});

test('only the service\'s verdict on the archive stands in for the preview\'s guess', () => {
  const { queue } = makeQueue();
  const rows = addRows(queue, 'bad.zip', 'nomap.zip', 'offline.zip', 'fine.zip');
  const outcomes = [
    { ok: false, code: 'bad_zip', status: 400 },
    { ok: false, code: 'no_info', status: 400 },
    { ok: false, code: 'offline', status: 400 },
    { ok: true, name: 'Fine' },
  ];
  for (const outcome of outcomes) push(queue, queue.startNext(), outcome);
  assert.deepEqual(rows.map(hasArchiveVerdict), [true, true, false, false]);
  queue.retry(rows[0]);
  assert.equal(hasArchiveVerdict(rows[0]), false, 'a retried row has no verdict yet');
});
