// The install queue's rules without a page: what it takes, one archive at a time and only
// while the headset is ready, what each row and the summary say, and what is announced.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { InstallQueue, hasArchiveVerdict } from '../../pusher/static/queue.js';
import { MAX_BODY_BYTES } from '../../pusher/static/upload.js';

const zip = (name, size = 1000) => ({ name, size });

// A queue with a ready headset (unless told otherwise) that records each row it reports, on
// a clock the test moves (clock.t).
function makeQueue({ ready = true } = {}) {
  const changes = [];
  const clock = { t: 0 };
  const queue = new InstallQueue({ onChange: (row) => changes.push(`${row.file.name} ${row.state}`), now: () => clock.t });
  queue.setHeadsetReady(ready);
  return { queue, changes, clock };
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
  push(queue, queue.startNext(), { ok: false, code: 'server_error', status: 500 });
  assert.equal(queue.startNext(), other);
  assert.equal(queue.retry(broken), true);
  assert.equal(broken.state, 'waiting');
  assert.equal(broken.outcome, null);
  assert.equal(queue.retry(other), false, 'only failed rows are retried');
  assert.equal(other.state, 'uploading');
  push(queue, other, { ok: true, name: 'Other' });
  assert.equal(queue.startNext(), broken);
});

test('Retry is offered only where sending the file again can change something', () => {
  const { queue } = makeQueue();
  const cases = [
    { outcome: { ok: false, code: 'not_zip', status: 400 }, retry: false },
    { outcome: { ok: false, code: 'bad_zip', status: 400 }, retry: false },
    { outcome: { ok: false, code: 'no_info', status: 400 }, retry: false },
    { outcome: { ok: false, code: 'too_large', status: 413 }, retry: false },
    { outcome: { ok: false, code: 'dara_failed', reason: 'storage_full', error: 'x', status: 500 }, retry: true },
    { outcome: { ok: false, code: 'server_error', status: 500 }, retry: true },
    { outcome: { ok: false, code: 'cancelled', status: 0 }, retry: true },
    { outcome: { ok: false, code: 'mystery', status: 400 }, retry: true },
    { outcome: { ok: true, name: 'Fine' }, retry: false },
  ];
  const rows = addRows(queue, ...cases.map((_, i) => `${i}.zip`));
  for (const { outcome } of cases) push(queue, queue.startNext(), outcome);
  assert.deepEqual(rows.map((row) => queue.canRetry(row)), cases.map((c) => c.retry));
  assert.equal(queue.hasRetryableFailures(), true);

  // "Retry all failed" takes the failed rows that can change, not the cancelled one.
  assert.deepEqual(queue.retryAllFailed(), [rows[4], rows[5], rows[7]]);
  assert.deepEqual(states(queue), ['failed', 'failed', 'failed', 'failed', 'waiting', 'waiting', 'cancelled', 'waiting', 'installed']);
  assert.equal(queue.hasRetryableFailures(), false);
  assert.equal(queue.startNext(), rows[4], 'in their order');
});

test('outcomes that say the headset went away hold the queue until a later status says it is ready', () => {
  const cases = [
    { outcome: { ok: false, code: 'offline', status: 400 }, holds: true },
    { outcome: { ok: false, code: 'several', status: 400 }, holds: true },
    { outcome: { ok: false, code: 'no_permission', status: 400 }, holds: true },
    { outcome: { ok: false, code: 'unreachable', status: 0 }, holds: true },
    { outcome: { ok: false, code: 'dara_failed', reason: 'disconnected', error: 'adb: device offline', status: 500 }, holds: true },
    { outcome: { ok: false, code: 'dara_failed', reason: 'storage_full', error: 'x', status: 500 }, holds: false },
    { outcome: { ok: false, code: 'bad_zip', status: 400 }, holds: false },
    { outcome: { ok: false, code: 'cancelled', status: 0 }, holds: false },
  ];
  for (const { outcome, holds } of cases) {
    const name = outcome.reason ?? outcome.code;
    const { queue, clock } = makeQueue();
    const [first, later] = addRows(queue, 'first.zip', 'later.zip');
    clock.t = 10;
    push(queue, queue.startNext(), outcome);
    if (!holds) {
      assert.equal(queue.startNext(), later, name);
      continue;
    }
    assert.equal(queue.startNext(), null, name);
    assert.equal(queue.statusText(later), 'Waiting for the headset', name);
    // The poll that was under way when the push failed says nothing about the headset now.
    queue.setHeadsetReady(true, 9);
    assert.equal(queue.startNext(), null, `${name}: an earlier answer does not count`);
    queue.setHeadsetReady(true, 11);
    assert.equal(queue.startNext(), later, name);
    assert.equal(first.state, 'failed', name);
  }
});

test('a copy that broke off is offered for retry once the headset is back, and says what it left', () => {
  const { queue, changes, clock } = makeQueue();
  const [broken] = addRows(queue, 'broken.zip', 'later.zip');
  clock.t = 5;
  push(queue, queue.startNext(), { ok: false, code: 'dara_failed', reason: 'disconnected', error: 'adb: error: device offline', status: 500 });
  assert.match(queue.statusText(broken), /^The headset went away during the copy\. Reconnect the USB cable/);
  assert.deepEqual(queue.failureDetails(broken), {
    note: 'Part of the map may already be on the headset; installing it again completes it.',
    details: 'adb: error: device offline',
  });
  assert.equal(queue.canRetry(broken), false, 'not while the headset is away');
  assert.equal(queue.hasRetryableFailures(), false);
  assert.match(queue.takeAnnouncement(), /^broken\.zip failed\. The headset went away/);

  changes.length = 0;
  clock.t = 6;
  queue.setHeadsetReady(true, 6);
  assert.ok(changes.includes('broken.zip failed'), 'the row is shown again');
  assert.equal(queue.statusText(broken), 'The headset went away during the copy and is ready again: retry to complete this map.');
  assert.equal(queue.canRetry(broken), true);
  // The rest goes on at once; the broken one waits for the user.
  assert.equal(queue.startNext().file.name, 'later.zip');
  assert.equal(queue.takeAnnouncement(), 'The headset is ready again. Retry broken.zip to complete it.');
});

test('an upload can be cancelled while it runs; the row says so and can be retried', () => {
  const { queue } = makeQueue();
  const [row, next] = addRows(queue, 'row.zip', 'next.zip');
  assert.equal(queue.canCancel(row), false, 'not before it starts');
  queue.startNext();
  assert.equal(queue.canCancel(row), true);
  queue.sent(row);
  assert.equal(queue.canCancel(row), false, 'the copy runs to its end');
  queue.finish(row, { ok: false, code: 'cancelled', status: 0 });
  assert.equal(row.state, 'cancelled');
  assert.equal(queue.statusText(row), 'Cancelled. Nothing was installed.');
  assert.equal(queue.takeAnnouncement(), 'row.zip: Cancelled. Nothing was installed.');
  assert.equal(queue.startNext(), next, 'a cancel does not hold the queue');
  assert.equal(queue.summary(), '0 installed, 0 failed, 1 cancelled, 1 to go');
  assert.equal(queue.retry(row), true);
  assert.equal(row.state, 'waiting');
});

test('an install whose archive lacks files is marked apart from a clean one', () => {
  const { queue, changes } = makeQueue();
  const [early, late, clean] = addRows(queue, 'early.zip', 'late.zip', 'clean.zip');
  queue.setMissing(early, 2);
  push(queue, queue.startNext(), { ok: true, name: 'Early' });
  push(queue, queue.startNext(), { ok: true, name: 'Late' });
  push(queue, queue.startNext(), { ok: true, name: 'Clean' });
  assert.equal(queue.shownState(late), 'installed', 'no preview yet');
  // The preview may well finish after the install.
  changes.length = 0;
  queue.setMissing(late, 1);
  queue.setMissing(late, 1);
  assert.deepEqual(changes, ['late.zip installed'], 'shown again, once');
  assert.deepEqual([early, late, clean].map((row) => queue.shownState(row)), ['installed-warn', 'installed-warn', 'installed']);
  assert.equal(queue.statusText(early), 'Installed as “Early”, with files missing');
  assert.equal(queue.statusText(clean), 'Installed as “Clean”');
  assert.equal(queue.summary(), '3 installed (2 with files missing), 0 failed');
  assert.equal(queue.hasInstalled(), true);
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
  push(queue, queue.startNext(), { ok: false, code: 'dara_failed', reason: 'storage_full', error: 'adb: no space', status: 500 });
  assert.equal(queue.takeAnnouncement(), 'b.zip failed. The headset is out of storage space. Free some space on it (delete songs or apps you no longer need), then retry. Done: 1 installed, 1 failed.');
  assert.equal(queue.takeAnnouncement(), '');

  // Retried and sent again: the queue drains a second time.
  queue.retry(queue.rows[1]);
  push(queue, queue.startNext(), { ok: true, name: 'B' });
  assert.equal(queue.takeAnnouncement(), 'b.zip: Installed as “B”. Done: 2 installed, 0 failed.');
});

test('only the service\'s verdict on the archive stands in for the preview\'s guess', () => {
  const { queue } = makeQueue();
  const rows = addRows(queue, 'bad.zip', 'nomap.zip', 'fine.zip', 'offline.zip');
  const outcomes = [
    { ok: false, code: 'bad_zip', status: 400 },
    { ok: false, code: 'no_info', status: 400 },
    { ok: true, name: 'Fine' },
    { ok: false, code: 'offline', status: 400 },
  ];
  for (const outcome of outcomes) push(queue, queue.startNext(), outcome);
  assert.deepEqual(rows.map(hasArchiveVerdict), [true, true, false, false]);
  assert.equal(queue.retry(rows[0]), false, 'the verdict stands');
  assert.equal(hasArchiveVerdict(rows[0]), true);
});
