// The install queue without its page: which files it takes, the state of each row (waiting,
// uploading, copying, installed, failed, cancelled), which row may start, be cancelled or be
// retried, and what the rows, the summary and the screen reader announcement say. One archive
// is sent at a time, and only while the headset is ready.

import { asciiLower } from './map-info.js';
import { MAX_BODY_BYTES, describeFailure, isDeviceCode, isDisconnect, isRetryable } from './upload.js';

// When the service has said why the archive holds no map, the preview's guess is redundant.
const ARCHIVE_VERDICTS = new Set(['bad_zip', 'no_info']);

export function hasArchiveVerdict(row) {
  return row.state === 'failed' && ARCHIVE_VERDICTS.has(row.outcome.code);
}

const isZipName = (name) => asciiLower(name).endsWith('.zip');
const isWaiting = (row) => row.state === 'waiting';
const isFinished = (row) => row.state === 'installed' || row.state === 'failed' || row.state === 'cancelled';
const hasWarnings = (row) => row.state === 'installed' && row.missing > 0;
const brokeOff = (row) => row.state === 'failed' && isDisconnect(row.outcome);

// Outcomes after which the headset (or the service) may be gone: nothing more is sent until
// a status asked for after them says the headset is ready.
const isGone = (outcome) => isDeviceCode(outcome.code) || outcome.code === 'unreachable' || isDisconnect(outcome);

export class InstallQueue {
  // { file, state, progress, outcome, missing } in the order the files were added. `progress`
  // is the uploaded fraction while uploading; `outcome` is pushArchive's value once finished;
  // `missing` counts the files the preview found missing from the archive.
  rows = [];
  #active = null;
  #ready = false;
  // When the last outcome said the headset went away, on the clock of `now`.
  #goneAt = -Infinity;
  #now;
  #workSinceIdle = false;
  // The latest result, told together with the summary when the queue drains.
  #news = '';
  #onChange;

  // `onChange(row)` follows every later change of a row that add() returned; `now()` is the
  // clock that setHeadsetReady's `askedAt` is read on.
  constructor({ onChange, now = () => performance.now() }) {
    this.#onChange = onChange;
    this.#now = now;
  }

  // Rows for the .zip files in `files`, and the names of the others, which are not added.
  add(files) {
    const added = [];
    const refused = [];
    for (const file of files) {
      if (!isZipName(file.name)) {
        refused.push(file.name || 'a file without a name');
        continue;
      }
      const row = { file, state: 'waiting', progress: 0, outcome: null, missing: 0 };
      // The service would refuse it only once the whole upload is over.
      if (file.size > MAX_BODY_BYTES) this.#settle(row, { ok: false, code: 'too_large' });
      this.rows.push(row);
      added.push(row);
    }
    return { added, refused };
  }

  // `askedAt` is when the status that says so was asked for (on the clock of `now`; unknown
  // counts as fresh): an answer to a question asked before the headset went away does not count.
  setHeadsetReady(ready, askedAt = Infinity) {
    if (ready && askedAt <= this.#goneAt) return;
    if (ready === this.#ready) return;
    this.#ready = ready;
    for (const row of this.rows) if (isWaiting(row) || brokeOff(row)) this.#onChange(row);
    const broken = this.rows.filter(brokeOff);
    if (ready && broken.length) {
      const names = broken.map((row) => row.file.name).join(', ');
      this.#news = `The headset is ready again. Retry ${names} to complete ${broken.length > 1 ? 'them' : 'it'}.`;
    }
  }

  // Sets how many files the archive of `row` lacks, as its preview found.
  setMissing(row, count) {
    if (row.missing === count) return;
    row.missing = count;
    if (row.state === 'installed') this.#onChange(row);
  }

  // Starts the first waiting row if nothing is being sent and the headset is ready; that row,
  // else null.
  startNext() {
    const row = !this.#active && this.#ready ? this.rows.find(isWaiting) : undefined;
    if (!row) return null;
    this.#active = row;
    this.#workSinceIdle = true;
    this.#set(row, 'uploading');
    return row;
  }

  progress(row, fraction) {
    if (row.state === 'uploading') this.#set(row, 'uploading', fraction);
  }

  // The upload is over: the service copies the map to the headset.
  sent(row) {
    if (row.state === 'uploading') this.#set(row, 'copying');
  }

  finish(row, outcome) {
    if (row !== this.#active) return;
    this.#active = null;
    this.#settle(row, outcome);
    if (!outcome.ok && isGone(outcome)) {
      this.#goneAt = this.#now();
      this.setHeadsetReady(false);
    }
    this.#onChange(row);
  }

  // Only the upload can be stopped: once the copy runs, the service finishes it.
  canCancel(row) {
    return row.state === 'uploading';
  }

  // Where a retry can change something: not for an archive the service has judged, and a copy
  // that broke off only once the headset is back.
  canRetry(row) {
    if (row.state === 'cancelled') return true;
    if (row.state !== 'failed' || !isRetryable(row.outcome)) return false;
    return !brokeOff(row) || this.#ready;
  }

  retry(row) {
    if (!this.canRetry(row)) return false;
    row.outcome = null;
    this.#set(row, 'waiting');
    return true;
  }

  // The failed rows that may be retried, put back in the queue in their order.
  retryAllFailed() {
    return this.rows.filter((row) => row.state === 'failed' && this.retry(row));
  }

  hasRetryableFailures() {
    return this.rows.some((row) => row.state === 'failed' && this.canRetry(row));
  }

  hasInstalled() {
    return this.rows.some((row) => row.state === 'installed');
  }

  // False for the row being sent, which stays.
  remove(row) {
    const index = this.rows.indexOf(row);
    if (index < 0 || row === this.#active) return false;
    this.rows.splice(index, 1);
    return true;
  }

  // Takes out the installed and failed rows and returns them.
  clearFinished() {
    const finished = this.rows.filter(isFinished);
    this.rows = this.rows.filter((row) => !isFinished(row));
    return finished;
  }

  hasFinished() {
    return this.rows.some(isFinished);
  }

  // The row's state as the page marks it: an install with files missing is not plain success.
  shownState(row) {
    return hasWarnings(row) ? 'installed-warn' : row.state;
  }

  statusText(row) {
    switch (row.state) {
      case 'waiting':
        return this.#ready ? 'Waiting' : 'Waiting for the headset';
      case 'uploading':
        return `Uploading ${Math.floor(row.progress * 100)}%`;
      case 'copying':
        return 'Copying to the headset…';
      case 'installed':
        return hasWarnings(row) ? `Installed as “${row.outcome.name}”, with files missing` : `Installed as “${row.outcome.name}”`;
      default:
        if (brokeOff(row) && this.#ready) return 'The headset went away during the copy and is ready again: retry to complete this map.';
        return describeFailure(row.outcome).sentence;
    }
  }

  // { note, details } of a failed row: what the failure left behind, and the tool's own text.
  failureDetails(row) {
    if (row.state !== 'failed') return { note: '', details: '' };
    const { note, details } = describeFailure(row.outcome);
    return { note, details };
  }

  summary() {
    const count = (state) => this.rows.filter((row) => row.state === state).length;
    const pending = count('waiting') + (this.#active ? 1 : 0);
    const warned = this.rows.filter(hasWarnings).length;
    let text = `${count('installed')} installed`;
    if (warned) text += ` (${warned} with files missing)`;
    text += `, ${count('failed')} failed`;
    if (count('cancelled')) text += `, ${count('cancelled')} cancelled`;
    if (pending) text += `, ${pending} to go`;
    if (pending && !this.#active && !this.#ready) text += ' (waiting for the headset)';
    return text;
  }

  // What screen readers are told now: the latest result, and the summary once the work since
  // the queue was last idle is done; '' when there is nothing new. Each is told once.
  takeAnnouncement() {
    const drained = this.#workSinceIdle && !this.#active && !this.rows.some(isWaiting);
    if (drained) this.#workSinceIdle = false;
    const text = [this.#news, drained && `Done: ${this.summary()}.`].filter(Boolean).join(' ');
    this.#news = '';
    return text;
  }

  #set(row, state, progress = 0) {
    row.state = state;
    row.progress = progress;
    this.#onChange(row);
  }

  #settle(row, outcome) {
    row.outcome = outcome;
    row.state = outcome.ok ? 'installed' : outcome.code === 'cancelled' ? 'cancelled' : 'failed';
    row.progress = 0;
    const status = this.statusText(row);
    this.#news = row.state === 'failed' ? `${row.file.name} failed. ${status}` : `${row.file.name}: ${status}`;
    if (!this.#news.endsWith('.')) this.#news += '.';
  }
}
